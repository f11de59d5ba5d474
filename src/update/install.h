// Installing a verified package in place of the running bundle.
//
// The new bundle is unpacked into a private staging folder beside the bundle
// (same file system), checked to be a bundle of this platform whose program
// starts and reports the announced version, then swapped in with one atomic
// exchange where the file system offers it, so the bundle's path always holds
// either the whole old bundle or the whole new one. Without an exchange, the
// old bundle is moved aside and the new one moved in by two renames straight
// after each other (nothing runs between them); the old one is kept until the
// new one is in place, put back on failure, and never thrown away while the
// path lacks a bundle. When the user may not change the bundle's folder, the
// replacement is handed to the bundle's update helper after the platform's
// administrator prompt; a read-only or full file system is not such a case.
//
// Thread rules: blocks on the file system (and on the prompt); run it off the
// async runtime's worker threads. One installation at a time.
#pragma once

#include <chrono>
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
  // Renames a path (0 or the system's error number); ::rename() unless a test
  // replaces it.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // Called between the steps ("staged", "unpacked", "replaced"), so tests can
  // look at, or interrupt, each state.
  std::function<void(std::string_view step)> between_steps;
};

// Replaces the bundle at `target` with the bundle in `package` (verified
// gzip-compressed tar bytes) announced as `version`. Refuses, touching
// nothing, when `target` is not a bundle, when the package does not hold a
// bundle of this platform, and when the new program does not start and
// answer `--version` with that version.
base::Result<void> install(const ExtractPath& target, std::span<const uint8_t> package,
                           std::string_view version, const InstallHooks& hooks = {});

// Removes what an installation interrupted by the end of the process left
// beside the bundle `target` (staging folders, each holding a partly unpacked
// bundle or a bundle that was replaced). The bundle's path itself always
// holds a whole bundle, so nothing there is needed. Does nothing when
// `target` is not a bundle.
void remove_stale_staging(const ExtractPath& target);

// How a failed file-system operation is handled: a permission problem goes
// through the administrator prompt; a read-only or full file system, or a
// move across file systems, is an error that no prompt would mend.
enum class FsFault { permission, read_only, full, cross_device, other };
FsFault classify_fs_error(int error);
// A plain description of the error, naming the case for the last three kinds.
std::string describe_fs_error(int error);

// How long the new version's program may take to answer `--version`.
inline constexpr std::chrono::seconds kStartCheckLimit{10};

// Runs the program of the bundle at `root` with `--version` and requires the
// answer "pellix-studio <version>": no display, no network, an environment of
// PATH and HOME only, kStartCheckLimit. Fails with "the new version does not
// start: ..." saying why (an exit status, a signal, no answer in time, or
// another answer).
base::Result<void> new_version_starts(const std::filesystem::path& root, std::string_view version);

// Runs `program` with `args`, in a process group of its own with an
// environment of PATH and HOME only and nothing on its standard input, and
// requires it to exit with status 0 within `limit` having written exactly
// `expected` (a final line feed aside) on its standard output.
base::Result<void> check_program_answer(const std::filesystem::path& program,
                                        const std::vector<std::string>& args, std::string_view expected,
                                        std::chrono::milliseconds limit);

// Replaces `bundle` with a copy of the bundle folder `source`, through the
// same staging and swap. What the update helper runs; both must be
// bundles of this platform (bundle_tree()).
base::Result<void> replace_with_copy(const std::filesystem::path& source,
                                     const std::filesystem::path& bundle);

// Swaps the two paths atomically. 0 on success, else the system's error
// number (ENOSYS, EINVAL or ENOTSUP when the file system cannot).
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Asks for administrator rights through the platform's administrator prompt
// and with them runs the update helper of `bundle` (update_helper()) on
// `source` and `bundle`; fails when refused or failed. Defined by the
// platform's file (privileged_linux.cpp).
base::Result<void> privileged_replace(const std::filesystem::path& source,
                                      const std::filesystem::path& bundle);

// Runs `elevator` with `args` as its arguments, each one literal (no shell
// ever sees them), and waits for it; fails unless it exits with status 0.
base::Result<void> run_elevated(const std::filesystem::path& elevator, const std::vector<std::string>& args);

}  // namespace update
