/*
 * Fetches a pending update's package into a new file in the given folder's file system and hands
 * it out only once its signature has been verified. The request reuses the settings stored in the
 * update, and an error at any step returns in place of the file.
 */
#include "update/download.h"

#include "update/minisign.h"

namespace update {

base::Result<PackageFile> download(const PendingUpdate& update, const std::filesystem::path& folder,
                                   const DownloadHooks& hooks, uint64_t limit) {
  auto package = PackageFile::create(folder);
  if (!package) return std::unexpected(package.error());
  HttpOptions options = update.settings.http_options();
  options.max_body = limit;
  // The body goes to the file as it arrives: memory stays flat, whatever the
  // package's size.
  options.body_sink = [&package](std::span<const uint8_t> chunk) { return package->append(chunk); };
  auto response = http_get(update.download_url, options, "application/octet-stream", hooks.on_chunk);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return base::fail("`Download request failed with status: " + status_text(response->status) + "`");
  }
  // Tested before body_error, so an oversized package is reported with its limit even if the body
  // also ended in an error.
  if (response->too_large)
    return base::fail("the package is larger than " + std::to_string(limit) + " bytes");
  if (response->body_error) return std::unexpected(*response->body_error);
  // Runs before verification, so it tells the caller that the bytes have arrived, not that the
  // package was accepted.
  if (hooks.on_finish) hooks.on_finish();

  auto verified = verify_package_file(*package, update.signature, update.settings.public_key, update.version);
  if (!verified) return std::unexpected(verified.error());
  return std::move(*package);
}

}  // namespace update
