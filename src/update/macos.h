// The updater's decisions on macOS that are not calls into the system, kept
// in portable code so they are tested here: the platform words, what counts
// as an application bundle, where its executable is (the bundle's own
// Info.plist says), and the text of the administrator prompt's script.
//
// The Linux program does not use these; the macOS backend's platform files
// call them.
//
// Thread rules: pure functions, apart from the file-system reads that
// bundle_executable and is_bundle make.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/bundle.h"
#include "update/manifest.h"

namespace update::macos {

// The bundle's description of itself and the folder of its executables.
inline constexpr const char* kInfoPlist = "Contents/Info.plist";
inline constexpr const char* kExecutableFolder = "Contents/MacOS";
// No real Info.plist comes near this; a bigger file is not read.
inline constexpr std::size_t kMaxInfoPlistSize = 1 << 20;

// "darwin", "aarch64", "app": the feed's words for a macOS build on Arm
// (the system itself calls the architecture "arm64"; the feed does not).
PlatformWords platform_words();

// The executable's file name that an Info.plist names under
// CFBundleExecutable. Fails when the document is not a property list whose
// top level is a dictionary ("plist_invalid: ..."), when the key is missing or
// not a string ("info_plist_executable_missing"), or when its value is not a
// plain file name: empty, ".", "..", or holding "/" or NUL
// ("info_plist_executable_invalid").
base::Result<std::string> bundle_executable_name(std::string_view info_plist);

// <app>/Contents/MacOS/<CFBundleExecutable>, read from <app>/Contents/Info.plist
// afresh on every call (a bundle replaced by an update may name another file).
base::Result<std::filesystem::path> bundle_executable(const std::filesystem::path& app);

// Where an application bundle keeps its update helper:
// <app>/Contents/MacOS/pellix-studio-update-helper, beside the program in the
// bundle's folder of executables, where code signing expects code (Resources
// is for data).
std::filesystem::path update_helper(const std::filesystem::path& app);

// The executable a restart starts: the bundle's own, else `running`.
std::filesystem::path restart_executable(const std::filesystem::path& app,
                                         const std::filesystem::path& running);

// The bundle rule: `folder` is a folder (not a link to one) whose Info.plist
// names an executable that is a regular file (not a link) in Contents/MacOS
// with an execute permission bit. Only such a folder is installed or replaced.
bool is_bundle(const std::filesystem::path& folder);

// `text` as one word of the POSIX shell, every character literal: in single
// quotes, each single quote written as '\''.
std::string shell_quote(std::string_view text);

// `text` as an AppleScript string literal: in double quotes, with backslash
// and double quote escaped, and line feed, carriage return and tab written as
// \n, \r and \t (AppleScript reads them back to the same characters).
std::string applescript_string(std::string_view text);

// The AppleScript that asks for an administrator's password and then runs
// `command` (program and arguments, each taken literally) through the shell:
//   do shell script "'<program>' '<argument>' ..." with administrator privileges
std::string administrator_script(const std::vector<std::string>& command);

// The administrator prompt's script for replacing `bundle` with the unpacked
// bundle at `source`: it runs the installed bundle's update helper, which
// swaps the two in one step, so the path never lacks a complete bundle. All
// three paths must be absolute ("update_path_not_absolute" otherwise), so none
// can be read as an option.
base::Result<std::string> replace_script(const std::filesystem::path& helper,
                                         const std::filesystem::path& source,
                                         const std::filesystem::path& bundle);

}  // namespace update::macos
