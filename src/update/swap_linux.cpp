/*
 * Exchanges two paths in one atomic rename, and names an open folder by its descriptor through
 * /proc.
 */
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <string>

#include "update/install.h"

namespace update {

int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

std::filesystem::path path_of_open_folder(int fd) {
  // Valid only while fd stays open and only in this process: self means whoever looks it up.
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace update
