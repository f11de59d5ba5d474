/*
 * Pairs one open descriptor with a count of the bytes written through it. The count grows by what
 * each write reports and is also the offset of the next write, so the descriptor's own position
 * plays no part. append_from copies through append, and read_at changes neither member.
 */
#include "update/package_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace update {

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

// Swapping leaves the old descriptor with `other`, whose destructor closes it.
PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(size_, other.size_);
  return *this;
}

base::Result<void> PackageFile::append(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("could not write the package: ") + std::strerror(errno));
    }
    // A write may take fewer bytes than asked; the loop then goes on with the rest.
    bytes = bytes.subspan(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

base::Result<void> PackageFile::append_from(int fd, uint64_t limit) {
  std::vector<uint8_t> block(256 * 1024);
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("could not read the package: ") + std::strerror(errno));
    }
    if (n == 0) return {};
    // Checked before the block is written, so the file stays within the limit, though earlier
    // blocks remain in it.
    if (size_ + static_cast<uint64_t>(n) > limit) {
      return base::fail("the package is larger than " + std::to_string(limit) + " bytes");
    }
    if (auto written = append({block.data(), static_cast<size_t>(n)}); !written) return written;
  }
}

ssize_t PackageFile::read_at(void* into, size_t length, uint64_t offset) const {
  while (true) {
    const ssize_t n = ::pread(fd_, into, length, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace update
