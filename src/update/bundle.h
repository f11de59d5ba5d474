// Where the running program's bundle is: the folder an update replaces.
//
// macOS: the ".app" folder two levels above an executable in "Contents/MacOS".
// Linux: the folder that `cmake --install` lays out with the bundle component
// (bin/pellix-studio, share/..., and the marker file share/pellix-studio/bundle);
// the executable sits in its "bin" folder. Anything else is not a bundle, and
// an update never replaces it. Thread rules: pure functions apart from the
// file-system look-up of the marker.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace update {

// The marker's path inside a Linux bundle.
inline constexpr const char* kLinuxBundleMarker = "share/pellix-studio/bundle";

struct ExtractPath {
  std::filesystem::path path;
  // False when the program does not run from a bundle: `path` is then the
  // executable's own folder, and installing refuses to touch it.
  bool is_bundle = false;
};

// Derives the extract path from the running executable's path. Fails with
// "Failed to determine updater package extract path." when there is none.
base::Result<ExtractPath> extract_path_for(const std::filesystem::path& executable);

// The running executable's absolute path (the system's error when unknown).
base::Result<std::filesystem::path> current_executable();

// The executable a restart starts: the bundle's program when running from a
// bundle (the new version's, after an update), else the running executable.
// Ask before an update: afterwards the running file has moved away.
base::Result<std::filesystem::path> restart_executable();

}  // namespace update
