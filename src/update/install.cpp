#include "update/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "update/archive.h"
#include "update/durable.h"
#include "update/minisign.h"

namespace update {
namespace {

namespace fs = std::filesystem;

const char* const kMoveFailed = "Failed to move the new app into place";

bool needs_privileges(int error) {
  return classify_fs_error(error) == FsFault::permission;
}

std::unexpected<base::Error> os_error(const std::string& what, const fs::path& path, int error) {
  return base::fail(what + " " + path.string() + ": " + describe_fs_error(error));
}

// Removes a tree we made, even where it holds read-only folders. Never
// follows a symbolic link out of it.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(root, ec);
}

std::string staging_prefix(const fs::path& bundle) {
  return "." + bundle.filename().string() + ".update-";
}

// A new, private folder named `prefix` plus a unique tail in `parent`; the
// error number when it cannot be made.
struct Made {
  std::optional<fs::path> path;
  int error = 0;
};
Made make_private_folder(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {std::nullopt, errno};
  return {fs::path(pattern), 0};
}

void touch(const fs::path& path) {
  // Refreshes the bundle's time so the desktop notices the new version; the
  // outcome does not matter.
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

void step(const InstallHooks& hooks, std::string_view name) {
  if (hooks.between_steps) hooks.between_steps(name);
}

int plain_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

struct Swapped {
  int error = 0;  // 0 on success, else the system's error number
  // The old bundle could not be put back: it is still at `aside`, and the
  // staging folder holding it must be kept.
  bool old_left_aside = false;
};

// Puts `fresh` at `bundle`; afterwards the old bundle is at `fresh` (after an
// exchange) or at `aside`. On failure `bundle` holds the old bundle, unless
// `old_left_aside` says it could not be put back.
Swapped swap_in(const fs::path& fresh, const fs::path& bundle, const fs::path& aside,
                const InstallHooks& hooks) {
  int error = hooks.exchange ? hooks.exchange(fresh, bundle) : exchange_paths(fresh, bundle);
  if (error == 0 || (error != ENOSYS && error != EINVAL && error != ENOTSUP)) return {error, false};
  // No exchange on this file system: two renames, straight after each other,
  // are the shortest the path can go without a bundle.
  const auto& rename = hooks.rename ? hooks.rename : plain_rename;
  if (int moved = rename(bundle, aside); moved != 0) return {moved, false};
  if (int moved_in = rename(fresh, bundle); moved_in != 0) {
    if (rename(aside, bundle) != 0) return {moved_in, true};
    return {moved_in, false};
  }
  return {0, false};
}

// What must hold before a staged tree may replace the bundle: it is a bundle
// of this platform, and its program starts and is the announced version.
base::Result<void> ready_to_replace(const fs::path& fresh, std::string_view version) {
  if (auto bundle = bundle_tree(fresh); !bundle) return bundle;
  return new_version_starts(fresh, version);
}

base::Result<void> stopped() {
  return base::fail("update_stopped");
}

// After any installation: the bundle's path must now hold the new version,
// whatever the step before it reported.
base::Result<void> bundle_holds(const fs::path& bundle, std::string_view version) {
  auto holds = ready_to_replace(bundle, version);
  if (!holds) {
    return base::fail("the bundle does not hold version " + std::string(version) +
                      " after the installation: " + holds.error().message());
  }
  return {};
}

base::Result<void> install_with_privileges(const NewVersion& update, const fs::path& bundle,
                                           std::stop_token stop, const InstallHooks& hooks) {
  const auto& replace =
      hooks.privileged_install ? hooks.privileged_install : PrivilegedInstall(privileged_install);
  if (auto replaced = replace(update, bundle, stop); !replaced) {
    if (stop.stop_requested()) return stopped();
    return base::fail(kMoveFailed);
  }
  step(hooks, "replaced");
  touch(bundle);
  return bundle_holds(bundle, update.version);
}

// Unpacks the package into `fresh`, a new folder in a private staging folder
// (the folder takes the mode the package gives its top-level folder), checks
// that it may replace the bundle, and writes it to disk.
base::Result<void> unpack_fresh(const fs::path& fresh, const PackageFile& package, std::string_view version,
                                const InstallHooks& hooks) {
  if (::mkdir(fresh.c_str(), 0700) != 0) return os_error("could not create", fresh, errno);
  step(hooks, "staged");
  if (auto unpacked = unpack(package, fresh); !unpacked) return unpacked;
  step(hooks, "unpacked");
  if (auto ready = ready_to_replace(fresh, version); !ready) return ready;
  step(hooks, "checked");
  // Every file and folder of the new tree is on disk before the swap makes
  // it the bundle: afterwards a power cut can no longer empty them.
  if (auto synced = sync_file_system(fresh.parent_path()); !synced) return synced;
  step(hooks, "synced");
  return {};
}

// Swaps the checked tree `fresh` in for `bundle` and writes the swap to disk;
// on success the old bundle is at `fresh` or at `aside`, for the caller to
// remove. `keep_staging` is set when the old bundle could not be put back.
base::Result<void> swap_and_sync(const fs::path& fresh, const fs::path& bundle, const fs::path& aside,
                                 const InstallHooks& hooks, bool& keep_staging, int& error) {
  Swapped swapped = swap_in(fresh, bundle, aside, hooks);
  error = swapped.error;
  if (swapped.old_left_aside) {
    keep_staging = true;
    return base::fail("could not move the new bundle to " + bundle.string() + ": " +
                      describe_fs_error(swapped.error) +
                      "; the old bundle could not be put back and is kept at " + aside.string());
  }
  if (swapped.error != 0) return os_error("could not move the new bundle to", bundle, swapped.error);
  // The new name is on disk before the old bundle may go.
  return sync_folder(bundle.parent_path());
}

// Holds an advisory lock on a staging folder while its installation runs, so
// that the clean-up of another attempt leaves it alone.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX | LOCK_NB);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Whether an installation still holds the staging folder (its lock).
bool is_held(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace

FsFault classify_fs_error(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return FsFault::permission;
    case EROFS:
      return FsFault::read_only;
    case ENOSPC:
    case EDQUOT:
      return FsFault::full;
    case EXDEV:
      return FsFault::cross_device;
    default:
      return FsFault::other;
  }
}

std::string describe_fs_error(int error) {
  switch (classify_fs_error(error)) {
    case FsFault::read_only:
      return "the file system is read-only";
    case FsFault::full:
      return std::string("the file system is full (") + std::strerror(error) + ")";
    case FsFault::cross_device:
      return "the bundle is not on the same file system as its folder";
    default:
      return std::strerror(error);
  }
}

void remove_stale_staging(const ExtractPath& target) {
  // Only beside a bundle: nothing else is ever touched.
  if (!target.is_bundle) return;
  const fs::path& bundle = target.path;
  std::error_code ec;
  const std::string prefix = staging_prefix(bundle);
  for (const auto& entry : fs::directory_iterator(bundle.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix) && entry.is_directory(ec) &&
        !entry.is_symlink(ec) && !is_held(entry.path())) {
      remove_tree(entry.path());
    }
  }
}

void remove_stale_temporary_staging() {
  // Earlier versions unpacked there for the privileged route; a process that
  // ended mid-way left its folder behind. Only this user's own are removed.
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    struct stat st {};
    if (entry.path().filename().string().starts_with(kTemporaryStagingPrefix) &&
        ::lstat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        !is_held(entry.path())) {
      remove_tree(entry.path());
    }
  }
}

fs::path package_folder(const ExtractPath& target, const InstallHooks& hooks) {
  const fs::path folder = target.path.parent_path();
  if (target.is_bundle && !hooks.folder_unwritable && ::access(folder.c_str(), W_OK) == 0) return folder;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

base::Result<void> install(const ExtractPath& target, const NewVersion& update, std::stop_token stop,
                           const InstallHooks& hooks) {
  // Only a bundle may ever be replaced; anything else is left alone.
  if (!target.is_bundle) return base::fail("update_not_in_bundle");
  const fs::path bundle = target.path;
  remove_stale_staging(target);
  if (stop.stop_requested()) return stopped();

  Made staging = hooks.folder_unwritable ? Made{std::nullopt, EACCES}
                                         : make_private_folder(bundle.parent_path(), staging_prefix(bundle));
  if (!staging.path) {
    if (needs_privileges(staging.error)) return install_with_privileges(update, bundle, stop, hooks);
    return os_error("could not create a folder beside", bundle, staging.error);
  }
  FolderLock lock(*staging.path);
  const fs::path fresh = *staging.path / "new";
  const fs::path aside = *staging.path / "current_app";
  bool keep_staging = false;
  auto result = [&]() -> base::Result<void> {
    if (auto unpacked = unpack_fresh(fresh, update.package, update.version, hooks); !unpacked)
      return unpacked;
    if (stop.stop_requested()) return stopped();
    int error = 0;
    auto swapped = swap_and_sync(fresh, bundle, aside, hooks, keep_staging, error);
    if (!swapped && needs_privileges(error)) return install_with_privileges(update, bundle, stop, hooks);
    if (!swapped) return swapped;
    step(hooks, "replaced");
    touch(bundle);
    return bundle_holds(bundle, update.version);
  }();
  // Holds the old bundle after a swap, the unpacked one after a failure; it
  // goes only once the new bundle is in place on disk.
  if (!keep_staging) remove_tree(*staging.path);
  return result;
}

namespace {

// Opens `path`, an absolute path, folder by folder from the root, never
// following a link; the open folder, or the system's error number.
struct Opened {
  int fd = -1;
  int error = 0;
};
Opened open_without_links(const fs::path& path) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& part : path.relative_path()) {
    if (fd < 0) break;
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(fd);
    if (next < 0) return {-1, error};
    fd = next;
  }
  return {fd, fd < 0 ? errno : 0};
}

// An absolute path with a name at its end and no "." or ".." anywhere.
bool is_plain_absolute(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename() || path == path.root_path()) return false;
  for (const auto& part : path.relative_path()) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

base::Result<void> helper_install(const HelperRequest& request) {
  const fs::path& given = request.bundle;
  if (!is_plain_absolute(given)) return base::fail("update_not_in_bundle");
  Opened parent = open_without_links(given.parent_path());
  if (parent.fd < 0) return os_error("could not open", given.parent_path(), parent.error);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{parent.fd};
  // Whoever else may write the bundle's folder could rename what the helper
  // works on under its feet.
  struct stat st {};
  if (::fstat(parent.fd, &st) != 0) return os_error("could not look at", given.parent_path(), errno);
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::fail("update_bundle_folder_shared: others may change " + given.parent_path().string());
  }
  // From here on the folder is reached through the descriptor opened above,
  // never through its path again.
  const fs::path folder = path_of_open_folder(parent.fd);
  const fs::path bundle = folder / given.filename();
  if (!bundle_tree(bundle)) return base::fail("update_not_in_bundle");
  remove_stale_staging(ExtractPath{bundle, true});

  Made staging = make_private_folder(folder, staging_prefix(bundle));
  if (!staging.path) return os_error("could not create a folder beside", given, staging.error);
  FolderLock lock(*staging.path);
  const fs::path fresh = *staging.path / "new";
  const fs::path aside = *staging.path / "current_app";
  bool keep_staging = false;
  auto result = [&]() -> base::Result<void> {
    // Only the helper's user may write in there; the user who asked may pass
    // through it to run the new program's start check.
    if (::chmod(staging.path->c_str(), 0711) != 0) return os_error("could not set the mode of", given, errno);
    auto package = PackageFile::create(*staging.path);
    if (!package) return std::unexpected(package.error());
    if (auto copied = package->append_from(request.package_in, kMaxPackageBytes); !copied) return copied;
    auto verified = verify_package_file(*package, request.signature, request.public_key, request.version);
    if (!verified) return verified;
    if (::mkdir(fresh.c_str(), 0700) != 0) return os_error("could not create", fresh, errno);
    if (auto unpacked = unpack(*package, fresh); !unpacked) return unpacked;
    if (auto bundle_like = bundle_tree(fresh); !bundle_like) return bundle_like;
    if (auto starts = new_version_starts_as(fresh, request.version, request.user); !starts) return starts;
    if (auto synced = sync_file_system(*staging.path); !synced) return synced;
    // The program that asked has ended or given up: nothing is swapped in.
    if (::getppid() != request.requester) return stopped();
    int error = 0;
    return swap_and_sync(fresh, bundle, aside, {}, keep_staging, error);
  }();
  if (!keep_staging) remove_tree(*staging.path);
  if (result) touch(bundle);
  return result;
}

}  // namespace update
