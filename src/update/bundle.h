// Where the running program's bundle is (the folder an update replaces), and
// what a tree must hold to be put in its place.
//
// Each platform has its own rule, and only that platform's rule decides:
// extract_path_for(), bundle_tree(), restart_executable() and update_helper()
// are defined by the platform's file (bundle_linux.cpp). The rules themselves
// are portable code, so each can be tested anywhere:
// - Linux: the folder that `cmake --install` lays out with the bundle component
//   (bin/pellix-studio, share/..., and the marker file
//   share/pellix-studio/bundle); the executable sits in its "bin" folder.
// - macOS: the ".app" folder two levels above an executable in
//   "Contents/MacOS"; its tree rule is update::macos::is_bundle (macos.h).
// Anything else is not a bundle, and an update never replaces it.
// Thread rules: pure functions apart from file-system look-ups.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace update {

// The marker's path inside a Linux bundle.
inline constexpr const char* kLinuxBundleMarker = "share/pellix-studio/bundle";
// The program inside a Linux bundle: what a restart starts.
inline constexpr const char* kLinuxBundleProgram = "bin/pellix-studio";

struct ExtractPath {
  std::filesystem::path path;
  // False when the program does not run from a bundle: `path` is then the
  // executable's own folder, and installing refuses to touch it.
  bool is_bundle = false;
};

// Derives the extract path from the running executable's path by this
// platform's rule. Fails with "Failed to determine updater package extract
// path." when there is none.
base::Result<ExtractPath> extract_path_for(const std::filesystem::path& executable);

// Succeeds when `root` holds a complete bundle of this platform; otherwise
// says what is missing.
base::Result<void> bundle_tree(const std::filesystem::path& root);

// The Linux rules: a bundle is the folder above "bin" that holds the marker;
// a tree is a bundle with the marker and an executable program.
base::Result<ExtractPath> linux_extract_path_for(const std::filesystem::path& executable);
base::Result<void> linux_bundle_tree(const std::filesystem::path& root);

// The macOS rule: a bundle is the folder two levels above an executable
// whose folder's path contains "Contents/MacOS".
base::Result<ExtractPath> macos_extract_path_for(const std::filesystem::path& executable);

// The running executable's absolute path (the system's error when unknown).
base::Result<std::filesystem::path> current_executable();

// The executable a restart starts: the bundle's program when running from a
// bundle (the new version's, after an update), else the running executable.
// Ask before an update: afterwards the running file has moved away.
base::Result<std::filesystem::path> restart_executable();

// The file name of the update helper, the program that runs
// replace_with_copy() with administrator rights; every bundle holds one.
inline constexpr const char* kUpdateHelperName = "pellix-studio-update-helper";

// Where the bundle at `bundle` keeps its update helper, by this platform's
// layout.
std::filesystem::path update_helper(const std::filesystem::path& bundle);

}  // namespace update
