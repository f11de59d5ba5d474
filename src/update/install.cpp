#include "update/install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "update/archive.h"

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

base::Result<void> install_with_privileges(const fs::path& fresh, const fs::path& bundle,
                                           const InstallHooks& hooks) {
  const auto& replace =
      hooks.privileged_replace ? hooks.privileged_replace : PrivilegedReplace(privileged_replace);
  if (!replace(fresh, bundle)) return base::fail(kMoveFailed);
  step(hooks, "replaced");
  touch(bundle);
  return {};
}

// Unpacks the package into `fresh`, a new folder in a private staging folder
// (the folder takes the mode the package gives its top-level folder), and
// checks that it may replace the bundle.
base::Result<void> unpack_fresh(const fs::path& fresh, std::span<const uint8_t> package,
                                std::string_view version, const InstallHooks& hooks) {
  if (::mkdir(fresh.c_str(), 0700) != 0) return os_error("could not create", fresh, errno);
  step(hooks, "staged");
  if (auto unpacked = unpack(package, fresh); !unpacked) return unpacked;
  step(hooks, "unpacked");
  return ready_to_replace(fresh, version);
}

// The privileged path, from a staging folder in the system's temporary folder.
base::Result<void> install_through_temp(const fs::path& bundle, std::span<const uint8_t> package,
                                        std::string_view version, const InstallHooks& hooks) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return base::fail(ec.message());
  Made staging = make_private_folder(temp, "pellix-studio-update-");
  if (!staging.path) return os_error("could not create a folder in", temp, staging.error);
  const fs::path fresh = *staging.path / "new";
  auto result = unpack_fresh(fresh, package, version, hooks);
  if (result) result = install_with_privileges(fresh, bundle, hooks);
  remove_tree(*staging.path);
  return result;
}

// Copies a bundle tree: folders, files and symbolic links with their modes
// (set-user-ID, set-group-ID and sticky dropped) and modification times.
base::Result<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) return base::fail(ec.message());
  const auto bits = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all;
  std::vector<std::pair<fs::path, fs::path>> folders{{from, to}};
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path target = to / it->path().lexically_relative(from);
    const auto status = it->symlink_status(ec);
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), target, ec);
    } else if (fs::is_directory(status)) {
      fs::create_directory(target, ec);
      folders.emplace_back(it->path(), target);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::permissions(target, status.permissions() & bits, ec);
      if (!ec) fs::last_write_time(target, fs::last_write_time(it->path()), ec);
    } else {
      return base::fail("update_bundle_entry_unsupported");
    }
    if (ec) return base::fail(ec.message() + ": " + target.string());
  }
  if (ec) return base::fail(ec.message());
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    fs::permissions(it->second, fs::symlink_status(it->first).permissions() & bits, ec);
    if (!ec) fs::last_write_time(it->second, fs::last_write_time(it->first), ec);
    if (ec) return base::fail(ec.message() + ": " + it->second.string());
  }
  return {};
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
        !entry.is_symlink(ec)) {
      remove_tree(entry.path());
    }
  }
}

base::Result<void> install(const ExtractPath& target, std::span<const uint8_t> package,
                           std::string_view version, const InstallHooks& hooks) {
  // Only a bundle may ever be replaced; anything else is left alone.
  if (!target.is_bundle) return base::fail("update_not_in_bundle");
  const fs::path bundle = target.path;
  remove_stale_staging(target);

  Made staging = make_private_folder(bundle.parent_path(), staging_prefix(bundle));
  if (!staging.path) {
    if (needs_privileges(staging.error)) return install_through_temp(bundle, package, version, hooks);
    return os_error("could not create a folder beside", bundle, staging.error);
  }
  const fs::path fresh = *staging.path / "new";
  const fs::path aside = *staging.path / "current_app";
  bool keep_staging = false;
  auto result = [&]() -> base::Result<void> {
    if (auto unpacked = unpack_fresh(fresh, package, version, hooks); !unpacked) return unpacked;
    Swapped swapped = swap_in(fresh, bundle, aside, hooks);
    if (swapped.old_left_aside) {
      keep_staging = true;
      return base::fail("could not move the new bundle to " + bundle.string() + ": " +
                        describe_fs_error(swapped.error) +
                        "; the old bundle could not be put back and is kept at " + aside.string());
    }
    if (needs_privileges(swapped.error)) return install_with_privileges(fresh, bundle, hooks);
    if (swapped.error != 0) return os_error("could not move the new bundle to", bundle, swapped.error);
    step(hooks, "replaced");
    touch(bundle);
    return {};
  }();
  // Holds the old bundle after a swap, the unpacked one after a failure.
  if (!keep_staging) remove_tree(*staging.path);
  return result;
}

base::Result<void> replace_with_copy(const fs::path& source, const fs::path& bundle) {
  if (!source.is_absolute() || !bundle.is_absolute() || !bundle_tree(source) || !bundle_tree(bundle)) {
    return base::fail("update_not_in_bundle");
  }
  // No clean-up of earlier staging folders here: `source` may be one of them.
  Made staging = make_private_folder(bundle.parent_path(), staging_prefix(bundle));
  if (!staging.path) return os_error("could not create a folder beside", bundle, staging.error);
  const fs::path fresh = *staging.path / "new";
  const fs::path aside = *staging.path / "current_app";
  bool keep_staging = false;
  auto result = copy_tree(source, fresh);
  if (result) {
    Swapped swapped = swap_in(fresh, bundle, aside, {});
    keep_staging = swapped.old_left_aside;
    if (swapped.error != 0) result = os_error("could not move the new bundle to", bundle, swapped.error);
  }
  if (!keep_staging) remove_tree(*staging.path);
  if (result) touch(bundle);
  return result;
}

}  // namespace update
