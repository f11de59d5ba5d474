// Installing a verified package in place of the running bundle.
//
// The new bundle is unpacked from the package file into a private staging
// folder beside the bundle (same file system), checked to be a bundle of this
// platform whose program starts and reports the announced version, written to
// disk, then swapped in with one atomic exchange where the file system offers
// it, so the bundle's path always holds either the whole old bundle or the
// whole new one, and a power cut at any moment leaves one of them whole.
// Without an exchange, the old bundle is moved aside and the new one moved in
// by two renames straight after each other (nothing runs between them); the
// old one is kept until the new one is in place, put back on failure, and
// never thrown away while the path lacks a bundle. The swap is written to
// disk and the bundle's path checked to hold the new version before the old
// bundle goes and the update counts as installed; when either fails, the old
// bundle goes back to its path (or, when it cannot, is kept beside it under a
// name the error gives) and the update has failed.
//
// When the user may not change the bundle's folder, the package itself is
// handed to the bundle's update helper after the platform's administrator
// prompt: the helper verifies it, unpacks and checks it in a staging folder
// of its own beside the bundle, and swaps it in the same way, trusting
// nothing the user could still change. A read-only or full file system is
// not such a case.
//
// Thread rules: blocks on the file system (and on the prompt); run it off the
// async runtime's worker threads. One installation at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/bundle.h"
#include "update/package_file.h"

namespace update {

// What an update brings: the verified package, the version it was announced
// as, and its signature (the helper checks it again itself).
struct NewVersion {
  const PackageFile& package;
  std::string_view version;
  std::string_view signature;
};

using PrivilegedInstall = std::function<base::Result<void>(
    const NewVersion& update, const std::filesystem::path& bundle, std::stop_token stop)>;

struct InstallHooks {
  // Installs the package in place of `bundle` with administrator rights.
  // Defaults to privileged_install() below.
  PrivilegedInstall privileged_install;
  // Swaps two paths atomically; exchange_paths() unless a test replaces it.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  // Renames a path (0 or the system's error number); ::rename() unless a test
  // replaces it.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // Writes the file system that holds a staged tree to disk before the swap;
  // sync_file_system() unless a test replaces it.
  std::function<base::Result<void>(const std::filesystem::path&, std::stop_token)> sync_file_system;
  // Writes a folder's entries to disk; sync_folder() unless a test replaces it.
  // Either ends at once, with "update_stopped", when a stop is requested.
  std::function<base::Result<void>(const std::filesystem::path&, std::stop_token)> sync_folder;
  // Called between the steps ("staged", "unpacked", "checked", "synced",
  // "replaced"), so tests can look at, or interrupt, each state.
  std::function<void(std::string_view step)> between_steps;
  // Takes the bundle's folder as one the user may not write to, as a bundle
  // installed by an administrator is.
  bool folder_unwritable = false;
};

// The folder a package for `target` is downloaded into: the bundle's own
// folder (the file system it is unpacked on) when the user may write there,
// else the system's temporary folder.
std::filesystem::path package_folder(const ExtractPath& target, const InstallHooks& hooks = {});

// Replaces the bundle at `target` with the bundle in `update.package`
// (verified gzip-compressed tar bytes). Refuses, touching nothing, when
// `target` is not a bundle, when the package does not hold a bundle of this
// platform, and when the new program does not start and answer `--check-start`
// with the announced version. A stop ends it at once at any step, waiting
// neither for a check nor for the disk, with "update_stopped": before the
// swap nothing has changed, after it the old bundle goes back.
base::Result<void> install(const ExtractPath& target, const NewVersion& update, std::stop_token stop = {},
                           const InstallHooks& hooks = {});

// Removes, from the system's temporary folder, the staging folders of this
// user's earlier installations that ended with their process (earlier
// versions unpacked there for the privileged route), unless one is in use.
void remove_stale_temporary_staging();
inline constexpr const char* kTemporaryStagingPrefix = "pellix-studio-update-";

// Removes what an installation interrupted by the end of the process left
// beside the bundle `target` (staging folders, each holding a partly unpacked
// bundle or a bundle that was replaced). The bundle's path itself always
// holds a whole bundle, so nothing there is needed. A folder an installation
// in progress holds (its lock) is left alone. Does nothing when `target` is
// not a bundle.
void remove_stale_staging(const ExtractPath& target);

// How a failed file-system operation is handled: a permission problem goes
// through the administrator prompt; a read-only or full file system, or a
// move across file systems, is an error that no prompt would mend.
enum class FsFault { permission, read_only, full, cross_device, other };
FsFault classify_fs_error(int error);
// A plain description of the error, naming the case for the last three kinds.
std::string describe_fs_error(int error);

// How long the new version's program may take to answer `--check-start`.
inline constexpr std::chrono::seconds kStartCheckLimit{10};

// Runs the program of the bundle at `root` with `--check-start` and requires the
// answer "pellix-studio <version>": no display, no network, an environment of
// PATH and HOME only, kStartCheckLimit. Fails with "the new version does not
// start: ..." saying why (an exit status, a signal, no answer in time, or
// another answer). A stop requested meanwhile ends the program and fails with
// "update_stopped" at once.
base::Result<void> new_version_starts(const std::filesystem::path& root, std::string_view version,
                                      std::stop_token stop = {});

// The same, with the program run as `user` (its groups, and its home as HOME)
// when that is not who runs this, from a process of its own that enters
// `root` first; what the update helper does, so the new program never runs
// with administrator rights. Defined by the platform's
// file (start_check_linux.cpp).
base::Result<void> new_version_starts_as(const std::filesystem::path& root, std::string_view version,
                                         uid_t user, std::stop_token stop = {});

// Runs the program of the bundle at `root` with `argument` (`--version`, or
// `--check-start`) as `user` (its groups, and its home as HOME, when that is
// not who runs this), from a process of its own that enters `root` first, in
// a process group that holds everything it starts and that ends whatever
// happens: at its answer, at the limit (also when the user stops the
// processes), or at once when a stop is requested ("update_stopped"). Its
// answer, a final line feed aside.
base::Result<std::string> bundle_answer_as(const std::filesystem::path& root, uid_t user,
                                           const std::string& argument, std::stop_token stop = {});

// Where a checked program runs: in a process group of its own (which ends
// with it), or in the caller's, for a caller that is itself such a group.
enum class ProcessGroup { own, callers };

// Runs `program` with `args` as check_program_answer() below does; what it
// wrote on its standard output (a final line feed aside), or why it has no
// answer (an exit status and its first error line, a signal, no answer
// within `limit`, "update_stopped" once a stop is requested).
base::Result<std::string> program_answer(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit, std::stop_token stop = {},
                                         ProcessGroup group = ProcessGroup::own);

// A path that leads to the folder open as `fd` whatever becomes of its own
// path meanwhile (Linux: "/proc/self/fd/<fd>").
std::filesystem::path path_of_open_folder(int fd);

// Runs `program` with `args`, in a process group of its own with an
// environment of PATH and HOME only and nothing on its standard input, and
// requires it to exit with status 0 within `limit` having written exactly
// `expected` (a final line feed aside) on its standard output. A stop
// requested meanwhile ends it and fails with "update_stopped".
base::Result<void> check_program_answer(const std::filesystem::path& program,
                                        const std::vector<std::string>& args, std::string_view expected,
                                        std::chrono::milliseconds limit, std::stop_token stop = {});

// What the update helper does with administrator rights: installs the package
// read from `package_in` (copied first into a file of its own, so nothing the
// caller still holds can change it) in place of `bundle`, an absolute path
// whose folders are opened one by one without following any link. The bundle
// and its folder must belong to root (or the helper's own user) and be
// writable by nobody else, and `version` must be newer than the version the
// installed bundle's program reports (run as a user the caller cannot
// influence). The package is verified against `public_key` and `signature` and
// unpacked into a staging folder of the helper's own beside the bundle; its
// program must start, run as the user who asked (`user`), and answer with
// `version`. Before the swap, the process that asked (`requester`) must still
// be its parent: an update abandoned by its program is never swapped in. A
// stop (the program let go) ends it at any step with "update_stopped": before
// the swap nothing changes, after it the old bundle goes back.
struct HelperRequest {
  std::filesystem::path bundle;
  std::string version;
  std::string signature;
  std::string public_key;
  // A regular file: anything else (a pipe that never ends) is refused.
  int package_in = 0;
  pid_t requester = 0;
  uid_t user = 0;
  std::stop_token stop;
  // What tests replace: the calls between the steps ("staged", "unpacked",
  // "checked", "synced", "replaced"; test builds of the helper set them from
  // its environment) and the writes to disk. Nothing else of them is used.
  InstallHooks hooks;
};
// Defined by the platform's file (helper_install_linux.cpp).
base::Result<void> helper_install(const HelperRequest& request);

// Swaps the two paths atomically. 0 on success, else the system's error
// number (ENOSYS, EINVAL or ENOTSUP when the file system cannot).
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Asks for administrator rights through the platform's administrator prompt
// and with them runs the update helper of `bundle` (update_helper()) on the
// package; fails when refused or failed, and ends the prompt (and fails with
// "update_stopped") soon after a stop is requested. Defined by the platform's
// file (privileged_linux.cpp).
base::Result<void> privileged_install(const NewVersion& update, const std::filesystem::path& bundle,
                                      std::stop_token stop);

// The arguments the update helper takes after its name (the last is this
// process's ID: the helper's parent must be this process).
std::vector<std::string> helper_arguments(const NewVersion& update, const std::filesystem::path& bundle);

// Runs `elevator` with `args` as its arguments, each one literal (no shell
// ever sees them), with `input` (from its start) as its standard input
// (nothing when negative), a pipe this side holds as its standard output and
// another, read for the helper's reason, as its standard error; waits for it
// and fails unless it exits with status 0 ("update_elevation_refused", with
// the helper's reason after ": " when it gave one; a wait that fails is a
// failure too). A stop requested meanwhile closes the pipe (the helper's
// signal to end, which reaches it where no signal of this program does),
// sends SIGTERM, then SIGKILL, and fails with "update_stopped" within about a
// second; what has not ended by then is collected as soon as it ends.
base::Result<void> run_elevated(const std::filesystem::path& elevator, const std::vector<std::string>& args,
                                int input = -1, std::stop_token stop = {});

}  // namespace update
