// An update package on disk while it is downloaded, verified and unpacked: a
// file with no name (no path leads to it, so no other program can open it,
// replace it or link anything in its place), written once and then read
// twice from the same open file, so the bytes unpacked are the bytes
// verified. It vanishes with its last descriptor, also when the process dies.
// Thread rules: a plain value; one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace update {

// The largest package accepted: a bundle is a few hundred MiB at most, and a
// body beyond this (or a "Content-Length" announcing one) ends the download.
inline constexpr uint64_t kMaxPackageBytes = uint64_t{1} << 30;

class PackageFile {
 public:
  // A new, empty file with no name on the file system of `folder`. Defined
  // by the platform's file (package_file_linux.cpp).
  static base::Result<PackageFile> create(const std::filesystem::path& folder);

  PackageFile() = default;
  ~PackageFile();
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Adds bytes at the end; fails with the file system's message.
  base::Result<void> append(std::span<const uint8_t> bytes);
  // Copies everything readable from `fd` to the end, failing once the file
  // would hold more than `limit` bytes.
  base::Result<void> append_from(int fd, uint64_t limit);
  // Up to `length` bytes from `offset`: how many were read (0 at the end),
  // -1 on a failure (errno set).
  ssize_t read_at(void* into, size_t length, uint64_t offset) const;

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  explicit PackageFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace update
