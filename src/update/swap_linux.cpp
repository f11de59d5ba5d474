#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "update/install.h"

namespace update {

int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

}  // namespace update
