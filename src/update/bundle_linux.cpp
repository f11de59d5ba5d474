#include <system_error>

#include "update/bundle.h"

namespace update {

namespace {
// The kernel's mark on /proc/self/exe once the running file was unlinked, as
// happens when an update replaces the bundle.
constexpr std::string_view kDeletedSuffix = " (deleted)";
}  // namespace

base::Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(ec.message());
  std::string text = path.string();
  if (text.ends_with(kDeletedSuffix)) text.resize(text.size() - kDeletedSuffix.size());
  return std::filesystem::path(text);
}

base::Result<std::filesystem::path> restart_executable() {
  auto executable = current_executable();
  if (!executable) return executable;
  auto extract = extract_path_for(*executable);
  if (extract && extract->is_bundle) return extract->path / "bin/pellix-studio";
  return executable;
}

}  // namespace update
