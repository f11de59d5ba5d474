#include <system_error>

#include "update/bundle.h"

namespace update {

base::Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(ec.message());
  return path;
}

}  // namespace update
