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

bool is_permission_error(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

std::unexpected<base::Error> os_error(const std::string& what, const fs::path& path, int error) {
  return base::fail(what + " " + path.string() + ": " + std::strerror(error));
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

// Staging folders left by an installation that was interrupted (the process
// ended between two steps) hold nothing anyone needs.
void remove_stale_staging(const fs::path& bundle) {
  std::error_code ec;
  const std::string prefix = staging_prefix(bundle);
  for (const auto& entry : fs::directory_iterator(bundle.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix) && entry.is_directory(ec) &&
        !entry.is_symlink(ec)) {
      remove_tree(entry.path());
    }
  }
}

void touch(const fs::path& path) {
  // Refreshes the bundle's time so the desktop notices the new version; the
  // outcome does not matter.
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

void step(const InstallHooks& hooks, std::string_view name) {
  if (hooks.between_steps) hooks.between_steps(name);
}

// Puts `fresh` at `bundle`; afterwards the old bundle is at `fresh` (after an
// exchange) or at `aside`. Returns the system's error number, 0 on success;
// on failure `bundle` holds the old bundle.
int swap_in(const fs::path& fresh, const fs::path& bundle, const fs::path& aside, const InstallHooks& hooks) {
  int error = hooks.exchange ? hooks.exchange(fresh, bundle) : exchange_paths(fresh, bundle);
  if (error == 0 || (error != ENOSYS && error != EINVAL && error != ENOTSUP)) return error;
  // No exchange on this file system: move the old bundle aside, keep it
  // until the new one is in place, and put it back if that fails.
  if (::rename(bundle.c_str(), aside.c_str()) != 0) return errno;
  step(hooks, "moved_aside");
  if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
    error = errno;
    ::rename(aside.c_str(), bundle.c_str());
    return error;
  }
  return 0;
}

bool has_marker(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(folder, ec)) &&
         fs::is_regular_file(folder / kLinuxBundleMarker, ec);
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

// Unpacks the package into `fresh`, a new folder in a private staging folder.
base::Result<void> unpack_fresh(const fs::path& fresh, std::span<const uint8_t> package,
                                const InstallHooks& hooks) {
  if (::mkdir(fresh.c_str(), 0700) != 0) return os_error("could not create", fresh, errno);
  step(hooks, "staged");
  if (auto unpacked = unpack(package, fresh); !unpacked) return unpacked;
  step(hooks, "unpacked");
  return {};
}

// The privileged path, from a staging folder in the system's temporary folder.
base::Result<void> install_through_temp(const fs::path& bundle, std::span<const uint8_t> package,
                                        const InstallHooks& hooks) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return base::fail(ec.message());
  Made staging = make_private_folder(temp, "pellix-studio-update-");
  if (!staging.path) return os_error("could not create a folder in", temp, staging.error);
  const fs::path fresh = *staging.path / "new";
  auto result = unpack_fresh(fresh, package, hooks);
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

base::Result<void> install(const ExtractPath& target, std::span<const uint8_t> package,
                           const InstallHooks& hooks) {
  // Only a bundle may ever be replaced; anything else is left alone.
  if (!target.is_bundle) return base::fail("update_not_in_bundle");
  const fs::path bundle = target.path;
  remove_stale_staging(bundle);

  Made staging = make_private_folder(bundle.parent_path(), staging_prefix(bundle));
  if (!staging.path) {
    if (is_permission_error(staging.error)) return install_through_temp(bundle, package, hooks);
    return os_error("could not create a folder beside", bundle, staging.error);
  }
  const fs::path fresh = *staging.path / "new";
  const fs::path aside = *staging.path / "current_app";
  auto result = [&]() -> base::Result<void> {
    if (auto unpacked = unpack_fresh(fresh, package, hooks); !unpacked) return unpacked;
    int error = swap_in(fresh, bundle, aside, hooks);
    if (is_permission_error(error)) return install_with_privileges(fresh, bundle, hooks);
    if (error != 0) return os_error("could not move the new bundle to", bundle, error);
    step(hooks, "replaced");
    touch(bundle);
    return {};
  }();
  // Holds the old bundle after a swap, the unpacked one after a failure.
  remove_tree(*staging.path);
  return result;
}

base::Result<void> replace_with_copy(const fs::path& source, const fs::path& bundle) {
  if (!source.is_absolute() || !bundle.is_absolute() || !has_marker(source) || !has_marker(bundle)) {
    return base::fail("update_not_in_bundle");
  }
  // No clean-up of earlier staging folders here: `source` may be one of them.
  Made staging = make_private_folder(bundle.parent_path(), staging_prefix(bundle));
  if (!staging.path) return os_error("could not create a folder beside", bundle, staging.error);
  const fs::path fresh = *staging.path / "new";
  auto result = copy_tree(source, fresh);
  if (result) {
    int error = swap_in(fresh, bundle, *staging.path / "current_app", {});
    if (error != 0) result = os_error("could not move the new bundle to", bundle, error);
  }
  remove_tree(*staging.path);
  if (result) touch(bundle);
  return result;
}

}  // namespace update
