#include "update/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "update/archive.h"
#include "update/durable.h"
#include "update/install_steps.h"
#include "update/staging.h"

namespace update {

namespace fs = std::filesystem;

std::unexpected<base::Error> os_error(const std::string& what, const fs::path& path, int error) {
  return base::fail(what + " " + path.string() + ": " + describe_fs_error(error));
}

Made make_private_folder(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {std::nullopt, errno};
  return {fs::path(pattern), 0};
}

base::Result<FolderLock> lock_new_staging(const fs::path& staging) {
  auto lock = FolderLock::take(staging);
  if (!lock) remove_tree(staging);
  return lock;
}

void touch(const fs::path& path) {
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

void step(const InstallHooks& hooks, std::string_view name) {
  if (hooks.between_steps) hooks.between_steps(name);
}

base::Result<void> stopped() {
  return base::fail("update_stopped");
}

namespace {

const char* const kMoveFailed = "Failed to move the new app into place";

bool needs_privileges(int error) {
  return classify_fs_error(error) == FsFault::permission;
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
    // A helper that ended after its swap (killed, or its answer lost) has
    // installed the new version all the same: that is no failure.
    if (bundle_holds(bundle, update.version, stop)) {
      touch(bundle);
      return {};
    }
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
  if (auto synced = sync_staged(fresh.parent_path(), hooks, stop); !synced) return synced;
  if (stop.stop_requested()) return stopped();
  step(hooks, "synced");
  return {};
}

base::Result<void> sync_bundle_folder(const fs::path& bundle, const InstallHooks& hooks,
                                      const std::stop_token& stop) {
  auto synced = hooks.sync_folder ? hooks.sync_folder(bundle.parent_path(), stop)
                                  : sync_folder(bundle.parent_path(), stop);
  if (!synced && stop.stop_requested()) return stopped();
  return synced;
}

// Where the old bundle waits once the new one is in place.
fs::path old_bundle_place(const Swapped& swapped, const fs::path& fresh, const fs::path& aside) {
  return swapped.exchanged ? fresh : aside;
}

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
                   const fs::path& aside, const InstallHooks& hooks, const std::string& why,
                   const std::stop_token& stop) {
  const fs::path old = old_bundle_place(swapped, fresh, aside);
  // The new bundle moves to where the old one came from, or to the place left free.
  const fs::path spare = swapped.exchanged ? aside : fresh;
  Swapped back = swap_in(old, bundle, spare, hooks);
  if (back.error != 0) {
    return {base::fail(why + "; the old bundle could not be put back (" + describe_fs_error(back.error) +
                       ") and is kept at " + keep_beside(old, bundle).string()),
            0, true};
  }
  // The outcome of this sync changes nothing: the old bundle is back either
  // way. After a stop it is started and not waited for.
  (void)sync_bundle_folder(bundle, hooks, stop);
  return {base::fail(why + "; the old bundle was put back"), 0, false};
}

}  // namespace

Replaced replace_confirmed(const fs::path& fresh, const fs::path& bundle, const fs::path& aside,
                           const InstallHooks& hooks, const std::function<base::Result<void>()>& confirm,
                           const std::stop_token& stop) {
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
    // A stop while the swap is written to disk puts the old bundle back: the
    // new tree was on disk before the swap, so whichever of the two names
    // reaches the disk, the bundle's path holds a whole bundle.
    if (auto synced = sync_bundle_folder(bundle, hooks, stop); !synced) return synced;
    step(hooks, "replaced");
    return confirm();
  }();
  if (!confirmed) return swap_back(swapped, fresh, bundle, aside, hooks, confirmed.error().message(), stop);
  return {{}, 0, false};
}

base::Result<void> sync_staged(const fs::path& staging, const InstallHooks& hooks,
                               const std::stop_token& stop) {
  auto synced =
      hooks.sync_file_system ? hooks.sync_file_system(staging, stop) : sync_file_system(staging, stop);
  if (!synced && stop.stop_requested()) return stopped();
  return synced;
}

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
  auto lock = lock_new_staging(*staging.path);
  if (!lock) return std::unexpected(lock.error());
  const fs::path fresh = *staging.path / "new";
  const fs::path aside = *staging.path / "current_app";
  bool keep_staging = false;
  auto result = [&]() -> base::Result<void> {
    if (auto unpacked = unpack_fresh(fresh, update.package, update.version, hooks, stop); !unpacked)
      return unpacked;
    if (stop.stop_requested()) return stopped();
    Replaced replaced = replace_confirmed(
        fresh, bundle, aside, hooks, [&] { return bundle_holds(bundle, update.version, stop); }, stop);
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

}  // namespace update
