// Downloading the package of a pending update into a file with no name, and
// verifying it before anything is unpacked from it. Thread rules: blocks on
// the network; call it off the async runtime's worker threads.
#pragma once

#include <filesystem>
#include <functional>

#include "base/error.h"
#include "update/checker.h"
#include "update/package_file.h"

namespace update {

struct DownloadHooks {
  ChunkHook on_chunk;               // each chunk's size and the announced total
  std::function<void()> on_finish;  // the whole body has arrived
};

// The package, written as it arrives into a new file with no name on the file
// system of `folder` and verified against the update's signature and the
// public key; or the error of the download or of the verification. A package
// larger than `limit` (announced so, or growing so) ends the download with
// "the package is larger than {limit} bytes" before more of it is read.
base::Result<PackageFile> download(const PendingUpdate& update, const std::filesystem::path& folder,
                                   const DownloadHooks& hooks = {}, uint64_t limit = kMaxPackageBytes);

}  // namespace update
