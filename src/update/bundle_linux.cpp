// The Linux side of the bundle rules: only the Linux rule decides here.
#include <system_error>

#include "update/bundle.h"

namespace update {

base::Result<ExtractPath> extract_path_for(const std::filesystem::path& executable) {
  return linux_extract_path_for(executable);
}

base::Result<void> bundle_tree(const std::filesystem::path& root) {
  return linux_bundle_tree(root);
}

base::Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(ec.message());
  return path;
}

base::Result<std::filesystem::path> restart_executable() {
  auto executable = current_executable();
  if (!executable) return executable;
  auto extract = extract_path_for(*executable);
  if (extract && extract->is_bundle) return extract->path / kLinuxBundleProgram;
  return executable;
}

}  // namespace update
