// The steps an ordinary installation (install.cpp) and the update helper's
// (helper_install_linux.cpp) share: their errors, their staging folder, and
// the swap that only counts once the new bundle answers from the bundle's
// path. Thread rules: any thread; blocks on the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/install.h"
#include "update/staging.h"

namespace update {

// "<what> <path>: <the error described>".
std::unexpected<base::Error> os_error(const std::string& what, const std::filesystem::path& path, int error);

// Tells the hooks' between_steps, when a test set it, that `name` is reached.
void step(const InstallHooks& hooks, std::string_view name);

// The failure of an installation that a stop ended: "update_stopped".
base::Result<void> stopped();

// A new, private folder named `prefix` plus a unique tail in `parent`; the
// error number when it cannot be made.
struct Made {
  std::optional<std::filesystem::path> path;
  int error = 0;
};
Made make_private_folder(const std::filesystem::path& parent, const std::string& prefix);

// The lock of a staging folder just made, held for the installation; the
// folder goes again when it cannot be taken.
base::Result<FolderLock> lock_new_staging(const std::filesystem::path& staging);

// Refreshes the bundle's time so the desktop notices the new version; the
// outcome does not matter.
void touch(const std::filesystem::path& path);

// What replace_confirmed() did.
struct Replaced {
  base::Result<void> result;
  int swap_error = 0;  // the swap's own error number when the swap failed
  // The staging folder holds the old bundle, which could not be put back:
  // it must be kept.
  bool keep_staging = false;
};

// Swaps the checked tree `fresh` in for `bundle`, writes the swap to disk and
// runs `confirm` on the bundle's path; only when all of that succeeded does
// the update count as installed, and the old bundle (then at `fresh` or at
// `aside`) is free to go. A failure after the swap, or a stop, puts the old
// bundle back.
Replaced replace_confirmed(const std::filesystem::path& fresh, const std::filesystem::path& bundle,
                           const std::filesystem::path& aside, const InstallHooks& hooks,
                           const std::function<base::Result<void>()>& confirm, const std::stop_token& stop);

// Writes the file system that holds the staging folder `staging` to disk
// (hooks.sync_file_system, else sync_file_system()); "update_stopped" at once
// when a stop is requested meanwhile.
base::Result<void> sync_staged(const std::filesystem::path& staging, const InstallHooks& hooks,
                               const std::stop_token& stop);

}  // namespace update
