// The Linux side of the bundle rules: only the Linux rule decides here.
#include <system_error>

#include "update/bundle.h"

namespace update {
namespace {

// The helper is run by the program (through pkexec), never by a user, so the
// bundle keeps it in libexec, where cmake/Install.cmake puts it.
constexpr const char* kHelperFolder = "libexec/pellix-studio";

}  // namespace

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

std::filesystem::path update_helper(const std::filesystem::path& bundle) {
  return bundle / kHelperFolder / kUpdateHelperName;
}

}  // namespace update
