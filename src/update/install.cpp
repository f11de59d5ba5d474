#include "update/install.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/semver.h"
#include "update/archive.h"
#include "update/durable.h"
#include "update/minisign.h"
#include "update/staging.h"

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
  // The two paths were exchanged (rather than renamed one after the other).
  bool exchanged = false;
};

// Puts `fresh` at `bundle`; afterwards the old bundle is at `fresh` (after an
// exchange) or at `aside`. On failure `bundle` holds the old bundle, unless
// `old_left_aside` says it could not be put back.
Swapped swap_in(const fs::path& fresh, const fs::path& bundle, const fs::path& aside,
                const InstallHooks& hooks) {
  int error = hooks.exchange ? hooks.exchange(fresh, bundle) : exchange_paths(fresh, bundle);
  if (error == 0) return {0, false, true};
  if (error != ENOSYS && error != EINVAL && error != ENOTSUP) return {error, false};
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

base::Result<void> stopped() {
  return base::fail("update_stopped");
}

// What must hold before a staged tree may replace the bundle: it is a bundle
// of this platform, and its program starts and is the announced version.
base::Result<void> ready_to_replace(const fs::path& fresh, std::string_view version,
                                    const std::stop_token& stop) {
  if (auto bundle = bundle_tree(fresh); !bundle) return bundle;
  return new_version_starts(fresh, version, stop);
}

// After any installation: the bundle's path must now hold the new version,
// whatever the step before it reported.
base::Result<void> bundle_holds(const fs::path& bundle, std::string_view version,
                                const std::stop_token& stop = {}) {
  auto holds = ready_to_replace(bundle, version, stop);
  if (!holds && stop.stop_requested()) return stopped();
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
    // The helper's reason, when it gave one, follows the user's text.
    const std::string& why = replaced.error().message();
    const size_t reason = why.find(": ");
    return base::fail(reason == std::string::npos ? std::string(kMoveFailed)
                                                  : kMoveFailed + why.substr(reason));
  }
  step(hooks, "replaced");
  touch(bundle);
  return bundle_holds(bundle, update.version, stop);
}

// Unpacks the package into `fresh`, a new folder in a private staging folder
// (the folder takes the mode the package gives its top-level folder), checks
// that it may replace the bundle, and writes it to disk.
base::Result<void> unpack_fresh(const fs::path& fresh, const PackageFile& package, std::string_view version,
                                const InstallHooks& hooks, const std::stop_token& stop) {
  if (::mkdir(fresh.c_str(), 0700) != 0) return os_error("could not create", fresh, errno);
  step(hooks, "staged");
  if (auto unpacked = unpack(package, fresh, stop); !unpacked) return unpacked;
  step(hooks, "unpacked");
  if (auto ready = ready_to_replace(fresh, version, stop); !ready) return ready;
  step(hooks, "checked");
  // Every file and folder of the new tree is on disk before the swap makes
  // it the bundle: afterwards a power cut can no longer empty them.
  if (auto synced = sync_file_system(fresh.parent_path()); !synced) return synced;
  if (stop.stop_requested()) return stopped();
  step(hooks, "synced");
  return {};
}

base::Result<void> sync_bundle_folder(const fs::path& bundle, const InstallHooks& hooks) {
  return hooks.sync_folder ? hooks.sync_folder(bundle.parent_path()) : sync_folder(bundle.parent_path());
}

// Where the old bundle waits once the new one is in place.
fs::path old_bundle_place(const Swapped& swapped, const fs::path& fresh, const fs::path& aside) {
  return swapped.exchanged ? fresh : aside;
}

// What replace_confirmed() did.
struct Replaced {
  base::Result<void> result;
  int swap_error = 0;  // the swap's own error number when the swap failed
  // The staging folder holds the old bundle, which could not be put back:
  // it must be kept.
  bool keep_staging = false;
};

// Moves the old bundle at `old`, inside a staging folder, to a name beside
// the bundle that no clean-up of staging folders ever removes; where it is then.
fs::path keep_beside(const fs::path& old, const fs::path& bundle) {
  const std::string staging = old.parent_path().filename().string();
  const std::string tail = staging.substr(std::min(staging.size(), staging_prefix(bundle).size()));
  const fs::path kept = bundle.parent_path() / (bundle.filename().string() + ".previous-" + tail);
  return ::rename(old.c_str(), kept.c_str()) == 0 ? kept : old;
}

// The new bundle failed after it was swapped in (`why`): the old one goes
// back to the bundle's path; if it cannot, it is kept where it waits, and the
// message says where.
Replaced swap_back(const Swapped& swapped, const fs::path& fresh, const fs::path& bundle,
                   const fs::path& aside, const InstallHooks& hooks, const std::string& why) {
  const fs::path old = old_bundle_place(swapped, fresh, aside);
  // The new bundle moves to where the old one came from, or to the place left free.
  const fs::path spare = swapped.exchanged ? aside : fresh;
  Swapped back = swap_in(old, bundle, spare, hooks);
  if (back.error != 0) {
    return {base::fail(why + "; the old bundle could not be put back (" + describe_fs_error(back.error) +
                       ") and is kept at " + keep_beside(old, bundle).string()),
            0, true};
  }
  // The outcome of this sync changes nothing: the old bundle is back either way.
  (void)sync_bundle_folder(bundle, hooks);
  return {base::fail(why + "; the old bundle was put back"), 0, false};
}

// Swaps the checked tree `fresh` in for `bundle`, writes the swap to disk and
// runs `confirm` on the bundle's path; only when all of that succeeded does
// the update count as installed, and the old bundle (then at `fresh` or at
// `aside`) is free to go. A failure after the swap puts the old bundle back.
Replaced replace_confirmed(const fs::path& fresh, const fs::path& bundle, const fs::path& aside,
                           const InstallHooks& hooks, const std::function<base::Result<void>()>& confirm) {
  Swapped swapped = swap_in(fresh, bundle, aside, hooks);
  if (swapped.old_left_aside) {
    return {base::fail("could not move the new bundle to " + bundle.string() + ": " +
                       describe_fs_error(swapped.error) +
                       "; the old bundle could not be put back and is kept at " + aside.string()),
            swapped.error, true};
  }
  if (swapped.error != 0) {
    return {os_error("could not move the new bundle to", bundle, swapped.error), swapped.error, false};
  }
  // The new name is on disk, and the new bundle answers from the bundle's
  // path, before the old bundle may go.
  auto confirmed = [&]() -> base::Result<void> {
    if (auto synced = sync_bundle_folder(bundle, hooks); !synced) return synced;
    step(hooks, "replaced");
    return confirm();
  }();
  if (!confirmed) return swap_back(swapped, fresh, bundle, aside, hooks, confirmed.error().message());
  return {{}, 0, false};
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
  auto lock = FolderLock::take(*staging.path);
  if (!lock) {
    remove_tree(*staging.path);
    return std::unexpected(lock.error());
  }
  const fs::path fresh = *staging.path / "new";
  const fs::path aside = *staging.path / "current_app";
  bool keep_staging = false;
  auto result = [&]() -> base::Result<void> {
    if (auto unpacked = unpack_fresh(fresh, update.package, update.version, hooks, stop); !unpacked)
      return unpacked;
    if (stop.stop_requested()) return stopped();
    Replaced replaced = replace_confirmed(fresh, bundle, aside, hooks,
                                          [&] { return bundle_holds(bundle, update.version, stop); });
    keep_staging = replaced.keep_staging;
    if (!replaced.result && needs_privileges(replaced.swap_error)) {
      return install_with_privileges(update, bundle, stop, hooks);
    }
    if (replaced.result) touch(bundle);
    return replaced.result;
  }();
  // Holds the old bundle after a swap, the unpacked one after a failure; it
  // goes only once the new bundle is in place on disk. A quit meanwhile
  // leaves the rest to the clean-up at the next start.
  if (!keep_staging) remove_tree(*staging.path, stop);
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

// Fails unless the folder open as `fd` belongs to root (or to the helper's own user) and nobody
// else may write to it: the helper removes and replaces what is in there.
base::Result<void> only_root_may_change(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("could not look at", shown, errno);
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::fail("update_bundle_folder_shared: others may change " + shown.string());
  }
  return {};
}

// The same for the bundle `bundle` in the folder open as `parent`, opened
// without following a link.
base::Result<void> bundle_only_root_may_change(int parent, const fs::path& bundle) {
  const int fd = ::openat(parent, bundle.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return base::fail("update_not_in_bundle");
    return os_error("could not open", bundle, errno);
  }
  auto owned = only_root_may_change(fd, bundle);
  ::close(fd);
  return owned;
}

// Who reads the installed bundle's version: a user the one who asked cannot
// influence (nobody) when the helper may become it and someone other than
// root asked, else the helper's own.
uid_t version_reader(uid_t asking) {
  if (::geteuid() != 0 || asking == 0) return ::geteuid();
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> strings(16384);
  if (::getpwnam_r("nobody", &entry, strings.data(), strings.size(), &found) == 0 && found != nullptr) {
    return entry.pw_uid;
  }
  return asking;
}

// Fails unless `version` is newer than the version the installed bundle's
// program reports: an older signed release is never installed over a newer one.
base::Result<void> newer_than_installed(const fs::path& bundle, std::string_view version, uid_t asking,
                                        const std::stop_token& stop) {
  auto offered = base::Semver::parse(version);
  if (!offered) return base::fail("update_version_invalid: " + std::string(version));
  auto answer = bundle_answer_as(bundle, version_reader(asking), "--version", stop);
  if (!answer && stop.stop_requested()) return stopped();
  if (!answer) return base::fail("update_installed_version_unknown: " + answer.error().message());
  std::string_view text = *answer;
  constexpr std::string_view kName = "pellix-studio ";
  auto installed = text.starts_with(kName) ? base::Semver::parse(text.substr(kName.size()))
                                           : base::Result<base::Semver>(base::fail("it answers " + *answer));
  if (!installed) return base::fail("update_installed_version_unknown: " + installed.error().message());
  if (*offered <= *installed) {
    return base::fail("update_not_newer: version " + std::string(version) +
                      " is not newer than the installed " + installed->to_string());
  }
  return {};
}

// Fails unless `fd` is a regular file: the package always is, and reading
// anything else (a pipe kept open) could hold the helper for ever.
base::Result<void> regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::fail("update_package_not_a_file");
  return {};
}

// `message` with the path of the folder reached through a descriptor
// (`by_descriptor`) replaced by its real path, `real`.
std::string with_real_path(std::string message, const fs::path& by_descriptor, const fs::path& real) {
  const std::string from = by_descriptor.string() + "/";
  const std::string to = real.string() + "/";
  for (size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size())) {
    message.replace(at, from.size(), to);
  }
  return message;
}

// What helper_install() does; `folder` becomes the path through which the
// bundle's folder is reached once it is open.
base::Result<void> install_as_helper(const HelperRequest& request, fs::path& folder) {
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
  if (auto owned = only_root_may_change(parent.fd, given.parent_path()); !owned) return owned;
  // From here on the folder is reached through the descriptor opened above,
  // never through its path again.
  folder = path_of_open_folder(parent.fd);
  const fs::path bundle = folder / given.filename();
  if (auto owned = bundle_only_root_may_change(parent.fd, given); !owned) return owned;
  if (!bundle_tree(bundle)) return base::fail("update_not_in_bundle");
  if (auto newer = newer_than_installed(bundle, request.version, request.user, request.stop); !newer) {
    return newer;
  }
  remove_stale_staging(ExtractPath{bundle, true});

  Made staging = make_private_folder(folder, staging_prefix(bundle));
  if (!staging.path) return os_error("could not create a folder beside", given, staging.error);
  auto lock = FolderLock::take(*staging.path);
  if (!lock) {
    remove_tree(*staging.path);
    return std::unexpected(lock.error());
  }
  const fs::path fresh = *staging.path / "new";
  const fs::path aside = *staging.path / "current_app";
  bool keep_staging = false;
  auto result = [&]() -> base::Result<void> {
    // Only the helper's user may write in there; the user who asked may pass
    // through it to run the new program's start check.
    if (::chmod(staging.path->c_str(), 0711) != 0) return os_error("could not set the mode of", given, errno);
    if (auto input = regular_file(request.package_in); !input) return input;
    auto package = PackageFile::create(*staging.path);
    if (!package) return std::unexpected(package.error());
    if (auto copied = package->append_from(request.package_in, kMaxPackageBytes); !copied) return copied;
    auto verified = verify_package_file(*package, request.signature, request.public_key, request.version);
    if (!verified) return verified;
    if (::mkdir(fresh.c_str(), 0700) != 0) return os_error("could not create", fresh, errno);
    if (auto unpacked = unpack(*package, fresh, request.stop); !unpacked) return unpacked;
    if (auto bundle_like = bundle_tree(fresh); !bundle_like) return bundle_like;
    auto starts = new_version_starts_as(fresh, request.version, request.user, request.stop);
    if (!starts) return request.stop.stop_requested() ? stopped() : starts;
    if (auto synced = sync_file_system(*staging.path); !synced) return synced;
    // The program that asked has ended or given up: nothing is swapped in.
    if (::getppid() != request.requester || request.stop.stop_requested()) return stopped();
    // The new program answers from the bundle's path before the old bundle goes.
    Replaced replaced = replace_confirmed(fresh, bundle, aside, {}, [&]() -> base::Result<void> {
      if (auto bundle_like = bundle_tree(bundle); !bundle_like) return bundle_like;
      auto answers = new_version_starts_as(bundle, request.version, request.user, request.stop);
      return !answers && request.stop.stop_requested() ? stopped() : answers;
    });
    keep_staging = replaced.keep_staging;
    return replaced.result;
  }();
  if (!keep_staging) remove_tree(*staging.path);
  if (result) touch(bundle);
  return result;
}

}  // namespace

base::Result<void> helper_install(const HelperRequest& request) {
  fs::path folder;
  auto result = install_as_helper(request, folder);
  // Its messages go to an administrator: they name the folder by its real
  // path, not by the descriptor the helper reached it through.
  if (!result && !folder.empty()) {
    return base::fail(with_real_path(result.error().message(), folder, request.bundle.parent_path()));
  }
  return result;
}

}  // namespace update
