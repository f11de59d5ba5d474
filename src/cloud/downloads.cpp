#include "cloud/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "base/url.h"
#include "cloud/utf8.h"

namespace cloud {
namespace {

constexpr std::string_view kFallbackName = "download";

std::optional<std::string> suggested_name(std::string_view suggested) {
  if (suggested.empty() || first_invalid_utf8(suggested)) return std::nullopt;
  return std::string(suggested);
}

// The URL's last path segment as written in the URL. URLs with an opaque path
// (data:, blob:, mailto:) have no segments.
std::optional<std::string> url_name(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return std::nullopt;
  const std::string path = url->path();
  if (!path.starts_with('/')) return std::nullopt;
  std::string segment = path.substr(path.rfind('/') + 1);
  if (segment.empty()) return std::nullopt;
  return segment;
}

enum class Claim { reserved, occupied, unavailable };

// Creates `path` as a new empty file, never following or replacing anything.
Claim claim(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return Claim::reserved;
  }
  if (errno == EEXIST) return Claim::occupied;
  // Another failure says nothing about the path itself; whether something is
  // there decides, as it would for a plain look-up.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? Claim::occupied : Claim::unavailable;
}

}  // namespace

std::string download_name(std::string_view suggested, std::string_view url) {
  std::string name =
      suggested_name(suggested).or_else([&] { return url_name(url); }).value_or(std::string(kFallbackName));
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty()) name = kFallbackName;
  return name;
}

std::string numbered_name(std::string_view name, int n) {
  if (n == 1) return std::string(name);
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  std::string numbered(stem);
  numbered.append(" (").append(std::to_string(n)).append(")").append(extension);
  return numbered;
}

std::filesystem::path reserve_download(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path path;
  for (int n = 1; n < INT_MAX; ++n) {
    path = folder / numbered_name(name, n);
    if (claim(path) != Claim::occupied) return path;
  }
  return path;
}

}  // namespace cloud

namespace cloud::window {

bool handle_download(const std::filesystem::path& downloads, shell::DownloadEvent& event) {
  if (event.kind == shell::DownloadEvent::Kind::requested) {
    const std::string suggested = event.destination.filename().string();
    event.destination = reserve_download(downloads, download_name(suggested, event.url));
  }
  return true;
}

}  // namespace cloud::window
