// Installing a verified package in place of the running bundle.
//
// The new bundle is unpacked into a private staging folder beside the bundle
// (same file system), then swapped in with one atomic exchange where the file
// system offers it, so the bundle's path always holds either the whole old
// bundle or the whole new one. Without an exchange, the old bundle is moved
// aside and kept until the new one is in place, and put back on failure.
// When the user may not change the bundle's folder, the replacement is handed
// to a privileged helper after the desktop's administrator prompt.
//
// Thread rules: blocks on the file system (and on the prompt); run it off the
// async runtime's worker threads. One installation at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/bundle.h"

namespace update {

using PrivilegedReplace = std::function<base::Result<void>(const std::filesystem::path& source,
                                                           const std::filesystem::path& bundle)>;

struct InstallHooks {
  // Replaces `bundle` with a copy of `source` with administrator rights.
  // Defaults to privileged_replace() below.
  PrivilegedReplace privileged_replace;
  // Swaps two paths atomically; exchange_paths() unless a test replaces it.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  // Called between the steps ("staged", "unpacked", "moved_aside",
  // "replaced"), so tests can look at, or interrupt, each state.
  std::function<void(std::string_view step)> between_steps;
};

// Replaces the bundle at `target` with the bundle in `package` (verified
// gzip-compressed tar bytes). Refuses, touching nothing, when `target` is not
// a bundle.
base::Result<void> install(const ExtractPath& target, std::span<const uint8_t> package,
                           const InstallHooks& hooks = {});

// Replaces `bundle` with a copy of the bundle folder `source`, through the
// same staging and swap. What the privileged helper runs; both must be
// bundles (hold the bundle marker).
base::Result<void> replace_with_copy(const std::filesystem::path& source,
                                     const std::filesystem::path& bundle);

// Swaps the two paths atomically. 0 on success, else the system's error
// number (ENOSYS, EINVAL or ENOTSUP when the file system cannot).
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Where a bundle keeps its update helper, the program that runs
// replace_with_copy() with administrator rights.
inline constexpr const char* kUpdateHelper = "libexec/pellix-studio/pellix-studio-update-helper";

// Asks the desktop for administrator rights (pkexec) and runs the update
// helper of `bundle` on `source` and `bundle`; fails when refused or failed.
base::Result<void> privileged_replace(const std::filesystem::path& source,
                                      const std::filesystem::path& bundle);

// Runs `elevator` with `args` as its arguments, each one literal (no shell
// ever sees them), and waits for it; fails unless it exits with status 0.
base::Result<void> run_elevated(const std::filesystem::path& elevator, const std::vector<std::string>& args);

}  // namespace update
