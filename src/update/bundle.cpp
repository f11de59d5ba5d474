/*
 * Works out from an executable's path which folder an update would replace, and checks whether an
 * unpacked tree is fit to take its place. Both path rules keep two outcomes apart: no usable path
 * is an error, while a program outside a bundle succeeds with its own folder and is_bundle false.
 * The tree check stops at the first missing piece, so its error names only that one.
 */
#include "update/bundle.h"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace update {
namespace {

namespace fs = std::filesystem;

std::unexpected<base::Error> no_path() {
  return base::fail("Failed to determine updater package extract path.");
}

// The executable's folder; nullopt when the path has none.
std::optional<fs::path> folder_of(const fs::path& executable) {
  // A bare name such as "app" has no parent, and the root folder is its own parent; neither yields
  // a folder.
  if (!executable.has_parent_path() || executable.parent_path() == executable) return std::nullopt;
  return executable.parent_path();
}

// lstat() does not follow links, so a symbolic link to a folder is refused here, whereas
// is_plain_file() uses stat() and accepts a link to a regular file.
bool is_plain_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::unexpected<base::Error> not_a_bundle(const std::string& missing) {
  return base::fail("the package is not a bundle for this system: it has no " + missing);
}

}  // namespace

base::Result<ExtractPath> linux_extract_path_for(const fs::path& executable) {
  auto folder = folder_of(executable);
  if (!folder) return no_path();
  // With the marker present, /opt/app/bin/prog gives /opt/app as a bundle; without it the answer
  // is /opt/app/bin, not a bundle. A relative "bin/prog" has nothing above "bin" and also falls
  // through.
  if (folder->filename() == "bin" && folder->has_parent_path() && folder->parent_path() != *folder) {
    const fs::path root = folder->parent_path();
    if (is_plain_file(root / kLinuxBundleMarker)) return ExtractPath{root, true};
  }
  return ExtractPath{*folder, false};
}

base::Result<ExtractPath> macos_extract_path_for(const fs::path& executable) {
  auto folder = folder_of(executable);
  if (!folder) return no_path();
  // For /Applications/X.app/Contents/MacOS/prog the two steps up from the folder reach Contents,
  // then X.app. Running out of parents on the way is an error, not a plain folder.
  if (folder->string().find("Contents/MacOS") == std::string::npos) return ExtractPath{*folder, false};
  const fs::path contents = folder->parent_path();
  if (contents.empty() || contents == *folder) return no_path();
  const fs::path app = contents.parent_path();
  if (app.empty() || app == contents) return no_path();
  return ExtractPath{app, true};
}

base::Result<void> linux_bundle_tree(const fs::path& root) {
  if (!is_plain_folder(root)) return not_a_bundle("folder at its top");
  if (!is_plain_file(root / kLinuxBundleMarker)) return not_a_bundle(kLinuxBundleMarker);
  struct stat st {};
  const fs::path program = root / kLinuxBundleProgram;
  // Looks at the owner's execute bit in the mode, not at whether this process may run the file.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return not_a_bundle(std::string("executable ") + kLinuxBundleProgram);
  }
  return {};
}

}  // namespace update
