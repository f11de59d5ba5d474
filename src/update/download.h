// Downloading the package of a pending update into memory, and verifying it
// before anything touches the disk. Thread rules: blocks on the network; call
// it off the async runtime's worker threads.
#pragma once

#include <functional>

#include "base/error.h"
#include "update/buffer.h"
#include "update/checker.h"

namespace update {

struct DownloadHooks {
  ChunkHook on_chunk;               // each chunk's size and the announced total
  std::function<void()> on_finish;  // the whole body has arrived
};

// The package bytes, verified against the update's signature and the public
// key; or the error of the download or of the verification.
base::Result<ByteBuffer> download(const PendingUpdate& update, const DownloadHooks& hooks = {});

}  // namespace update
