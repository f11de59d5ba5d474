// Getting an unpacked bundle onto the disk before it is swapped in, so that a
// power cut right after the swap cannot leave the bundle's path holding files
// whose data never reached the disk. Defined by the platform's file
// (durable_linux.cpp). Thread rules: any thread; blocks on the disk.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace update {

// Asks the system to start writing the file's data to disk now, without
// waiting for it, so that the final sync finds little left to do.
void start_writeback(int fd);

// Waits until everything written on the file system that holds `inside` (data,
// files, folders, their modes and times) is on disk.
base::Result<void> sync_file_system(const std::filesystem::path& inside);

// Waits until the entries of `folder` (names added, removed or renamed) are
// on disk.
base::Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace update
