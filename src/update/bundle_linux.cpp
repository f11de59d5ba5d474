#include <system_error>

#include "update/bundle.h"

namespace update {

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
  if (extract && extract->is_bundle) return extract->path / "bin/pellix-studio";
  return executable;
}

}  // namespace update
