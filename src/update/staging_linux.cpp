// Staging folders on Linux: the lock is flock() on the folder, and whether a
// folder is locked is read from /proc/locks, which lists every lock with the
// device and inode it is on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <utility>

#include "update/install.h"
#include "update/staging.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// Removes everything in the folder open as `fd`, never following a link:
// each entry is unlinked, or, when it is a folder, opened without following a
// link, made writable (it may be read-only), emptied and removed. False when
// a stop was requested first.
bool empty_folder(int fd, const std::stop_token& stop) {
  const int listed = ::dup(fd);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return true;
  }
  bool whole = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (stop.stop_requested()) {
      whole = false;
      break;
    }
    if (::unlinkat(fd, entry->d_name, 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    const int child = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    ::fchmod(child, S_IRWXU);
    whole = empty_folder(child, stop);
    ::close(child);
    if (!whole) break;
    ::unlinkat(fd, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(dir);
  return whole;
}

// Whether the folder `entry` (not followed if a link) may be taken for one an
// ended installation left: a folder, this user's, older than the grace, and
// locked by nobody.
bool abandoned(const fs::path& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Its time of last change of entries: when it was made, or when its
  // installation last added or moved a tree in it.
  const auto newest = st.st_mtim.tv_sec;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (now - newest < std::chrono::duration_cast<std::chrono::seconds>(kStagingGrace).count()) return false;
  return !is_held(entry);
}

void remove_abandoned(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(prefix) && abandoned(entry.path())) {
      remove_tree(entry.path());
    }
  }
}

}  // namespace

void remove_tree(const fs::path& root, const std::stop_token& stop) {
  const int parent = ::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  const int fd = ::openat(parent, root.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a folder (a link, a file): only the name goes.
    if (errno == ENOTDIR || errno == ELOOP) ::unlinkat(parent, root.filename().c_str(), 0);
  } else {
    ::fchmod(fd, S_IRWXU);
    const bool whole = empty_folder(fd, stop);
    ::close(fd);
    if (whole) ::unlinkat(parent, root.filename().c_str(), AT_REMOVEDIR);
  }
  ::close(parent);
}

base::Result<FolderLock> FolderLock::take(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail("could not lock " + folder.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return base::fail("could not lock " + folder.string() + ": " + std::strerror(error));
  }
  return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_held(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  // Each line: "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END", the
  // device numbers in hexadecimal ("->" lines are waiters, as good a sign).
  std::ostringstream wanted;
  wanted << std::hex << std::setfill('0') << std::setw(2) << major(st.st_dev) << ':' << std::setw(2)
         << minor(st.st_dev) << ':' << std::dec << st.st_ino;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      if (field == wanted.str()) return true;
    }
  }
  return false;
}

void remove_stale_staging(const ExtractPath& target) {
  // Only beside a bundle: nothing else is ever touched.
  if (!target.is_bundle) return;
  remove_abandoned(target.path.parent_path(), staging_prefix(target.path));
}

void remove_stale_temporary_staging() {
  // Earlier versions unpacked there for the privileged route; a process that
  // ended mid-way left its folder behind. Only this user's own are removed.
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) remove_abandoned(temp, kTemporaryStagingPrefix);
}

}  // namespace update
