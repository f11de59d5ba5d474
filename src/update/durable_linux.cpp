// syncfs() covers a whole unpacked tree in one call, where one fsync() per file
// and folder would wait on the disk hundreds of times; the writeback started
// per file while unpacking leaves it little to wait for.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "update/durable.h"

namespace update {
namespace {

std::unexpected<base::Error> sync_failed(const std::filesystem::path& path, int error) {
  return base::fail("could not write " + path.string() + " to disk: " + std::strerror(error));
}

base::Result<void> sync_with(const std::filesystem::path& path, int (*sync)(int)) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sync_failed(path, errno);
  const int synced = sync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return sync_failed(path, error);
  return {};
}

}  // namespace

void start_writeback(int fd) {
  // Advice only: a file system that cannot does it at the final sync.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

base::Result<void> sync_file_system(const std::filesystem::path& inside) {
  return sync_with(inside, ::syncfs);
}

base::Result<void> sync_folder(const std::filesystem::path& folder) {
  return sync_with(folder, ::fsync);
}

}  // namespace update
