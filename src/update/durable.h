// Getting an unpacked bundle onto the disk before it is swapped in, so that a
// power cut right after the swap cannot leave the bundle's path holding files
// whose data never reached the disk. Defined by the platform's file
// (durable_linux.cpp). Thread rules: any thread; blocks on the disk, but never
// past a stop.
#pragma once

#include <filesystem>
#include <stop_token>

#include "base/error.h"

namespace update {

// Asks the system to start writing the file's data to disk now, without
// waiting for it, so that the final sync finds little left to do.
void start_writeback(int fd);

// A call on an open folder: 0, or the system's error number. It runs in a
// copy of a process with threads, so it may make only system calls.
using FolderCall = int (*)(int folder_fd);

// Makes `call` on the folder `folder` in a process of its own that holds
// nothing of this one but that folder, and waits for its answer. A write to
// disk cannot be interrupted, and a quit must not wait for the disk: a stop
// requested meanwhile fails with "update_stopped" at once and leaves the call
// to end by itself (its process is collected then). Fails with "could not
// write <folder> to disk: <why>" when the call fails.
base::Result<void> call_apart(const std::filesystem::path& folder, FolderCall call,
                              std::stop_token stop = {});

// Waits until everything written on the file system that holds `inside` (data,
// files, folders, their modes and times) is on disk; as call_apart().
base::Result<void> sync_file_system(const std::filesystem::path& inside, std::stop_token stop = {});

// Waits until the entries of `folder` (names added, removed or renamed) are
// on disk; as call_apart().
base::Result<void> sync_folder(const std::filesystem::path& folder, std::stop_token stop = {});

}  // namespace update
