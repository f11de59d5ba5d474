#include "cloud/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include "base/report.h"
#include "base/url.h"
#include "cloud/utf8.h"

namespace cloud {
namespace {

constexpr std::string_view kFallbackName = "download";
constexpr std::string_view kStagingPrefix = ".pellix-download-";
// The file's name inside its staging folder: short, so that the web view's
// intermediate name beside it fits whatever the download is called.
constexpr std::string_view kStagedName = "file";
// How long a new staging folder may wait for its download's lock.
constexpr time_t kFreshStaging = 60;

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

base::Error system_error(int code) {
  return base::Error(std::system_category().message(code));
}

// The longest prefix of `text` of at most `bytes` bytes that ends on a
// character boundary (names are UTF-8, or ASCII from a URL).
std::string_view cut(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Moves `from` to `to` unless something is at `to` (the error is "exists"
// then). A hard link never replaces anything; a file system without hard
// links gets a look first and a rename, the closest it allows.
base::Result<void> move_without_replacing(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST) return base::fail("exists");
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return std::unexpected(system_error(errno));
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return base::fail("exists");
  if (errno != ENOENT) return std::unexpected(system_error(errno));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(system_error(errno));
  return {};
}

bool is_empty_folder(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// The longest name the file system takes in `folder`.
size_t name_limit(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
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

std::string numbered_name(std::string_view name, int n, size_t max_bytes) {
  const size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  const std::string number = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
  if (stem.size() + number.size() + extension.size() > max_bytes) {
    if (number.size() + extension.size() < max_bytes) {
      stem = cut(stem, max_bytes - number.size() - extension.size());
    }
    if (stem.empty() || number.size() + extension.size() >= max_bytes) {
      // An extension that leaves no room for the stem is cut with it.
      stem = cut(name, max_bytes > number.size() ? max_bytes - number.size() : 0);
      extension = {};
    }
  }
  std::string numbered(stem);
  numbered.append(number).append(extension);
  return numbered;
}

base::Result<void> make_folder(const std::filesystem::path& folder) {
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return std::unexpected(system_error(errno));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(system_error(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(system_error(ENOTDIR));
  return {};
}

base::Result<std::filesystem::path> make_staging(const std::filesystem::path& folder) {
  std::string pattern = (folder / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_error(errno));
  return std::filesystem::path(pattern);
}

base::Result<std::filesystem::path> deliver(const std::filesystem::path& file,
                                            const std::filesystem::path& folder, std::string_view name) {
  // What the web view left must be a file of its own, not a link to one.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(info.st_mode)) return base::fail("download_not_a_file");
  const size_t limit = name_limit(folder);
  for (int n = 1; n < INT_MAX; ++n) {
    const std::filesystem::path target = folder / numbered_name(name, n, limit);
    auto moved = move_without_replacing(file, target);
    if (moved) return target;
    if (moved.error().message() != "exists") return std::unexpected(moved.error());
  }
  return base::fail("download_names_exhausted");
}

void remove_staging(const std::filesystem::path& staging) {
  if (DIR* dir = ::opendir(staging.c_str()); dir != nullptr) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
  }
  ::rmdir(staging.c_str());
}

StagingLocks::~StagingLocks() {
  for (const auto& [path, fd] : held_) ::close(fd);
}

base::Result<void> StagingLocks::hold(const std::filesystem::path& staging) {
  const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error(error));
  }
  held_[staging.string()] = fd;
  return {};
}

void StagingLocks::release(const std::filesystem::path& staging) {
  auto it = held_.find(staging.string());
  if (it == held_.end()) return;
  ::close(it->second);
  held_.erase(it);
}

void remove_stale_staging(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::filesystem::path> stale;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (!std::string_view(entry->d_name).starts_with(kStagingPrefix)) continue;
    const std::filesystem::path staging = folder / entry->d_name;
    struct stat info {};
    if (::lstat(staging.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
      continue;
    // A finished file that could not be put in place is the user's: it stays.
    struct stat finished {};
    if (::lstat((staging / kStagedName).c_str(), &finished) == 0) continue;
    // An empty folder may be one a download has just made and not yet
    // locked; it costs nothing to leave it a while.
    if (is_empty_folder(staging) && now - info.st_mtime < kFreshStaging) continue;
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by a download that runs, in this process or another.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) stale.push_back(staging);
  }
  ::closedir(dir);
  for (const auto& staging : stale) remove_staging(staging);
}

}  // namespace cloud

namespace cloud::window {
namespace {

// The requested event: the folder exists, a staging folder is made, and the
// name to deliver under rides in the event's note beside the staging path
// ("<staging>/<name>": a cleaned name holds no slash).
bool stage(const std::filesystem::path& downloads, shell::DownloadEvent& event, StagingLocks& locks) {
  const std::string name = download_name(event.destination.filename().string(), event.url);
  auto made = make_folder(downloads);
  auto staging = made ? make_staging(downloads) : std::unexpected(made.error());
  if (!staging) {
    base::report("download_failed", staging.error());
    return false;
  }
  if (auto held = locks.hold(*staging); !held) {
    remove_staging(*staging);
    base::report("download_failed", held.error());
    return false;
  }
  event.destination = *staging / kStagedName;
  event.note = (*staging / name).string();
  return true;
}

void finish(const std::filesystem::path& downloads, const shell::DownloadEvent& event, StagingLocks& locks) {
  const std::filesystem::path noted(event.note);
  const std::filesystem::path staging = noted.parent_path();
  locks.release(staging);
  if (!event.success) {
    if (!event.note.empty()) remove_staging(staging);
    base::report("download_failed", event.error.empty() ? "download failed" : event.error);
    return;
  }
  auto delivered = deliver(staging / kStagedName, downloads, noted.filename().string());
  if (!delivered) {
    // The file stays where it is, in its staging folder, rather than be lost.
    base::report("download_failed", delivered.error().message() + " (kept in " + staging.string() + ")");
    return;
  }
  remove_staging(staging);
}

}  // namespace

bool handle_download(const std::filesystem::path& downloads, shell::DownloadEvent& event,
                     StagingLocks& locks) {
  if (event.kind == shell::DownloadEvent::Kind::requested) return stage(downloads, event, locks);
  finish(downloads, event, locks);
  return true;
}

}  // namespace cloud::window
