#include "update/bundle.h"

namespace update {

namespace fs = std::filesystem;

base::Result<ExtractPath> extract_path_for(const fs::path& executable) {
  const auto no_path = [] { return base::fail("Failed to determine updater package extract path."); };
  if (!executable.has_parent_path() || executable.parent_path() == executable) return no_path();
  const fs::path folder = executable.parent_path();

  if (folder.string().find("Contents/MacOS") != std::string::npos) {
    const fs::path contents = folder.parent_path();
    if (contents.empty() || contents == folder) return no_path();
    const fs::path app = contents.parent_path();
    if (app.empty() || app == contents) return no_path();
    return ExtractPath{app, true};
  }

  if (folder.filename() == "bin" && folder.has_parent_path() && folder.parent_path() != folder) {
    const fs::path root = folder.parent_path();
    std::error_code ec;
    if (fs::is_regular_file(root / kLinuxBundleMarker, ec)) return ExtractPath{root, true};
  }
  return ExtractPath{folder, false};
}

}  // namespace update
