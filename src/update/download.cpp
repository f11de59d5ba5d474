#include "update/download.h"

#include "update/minisign.h"

namespace update {

base::Result<ByteBuffer> download(const PendingUpdate& update, const DownloadHooks& hooks) {
  auto response = http_get(update.download_url, update.settings.http_options(), "application/octet-stream",
                           hooks.on_chunk);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return base::fail("`Download request failed with status: " + status_text(response->status) + "`");
  }
  if (response->body_error) return std::unexpected(*response->body_error);
  if (hooks.on_finish) hooks.on_finish();

  auto verified =
      verify_package(response->body.bytes(), update.signature, update.settings.public_key, update.version);
  if (!verified) return std::unexpected(verified.error());
  return std::move(response->body);
}

}  // namespace update
