// Unpacking an update package (a gzip-compressed tar archive holding one
// bundle folder) into a folder. Thread rules: a pure function of
// its inputs apart from the files it writes; blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>

#include "base/error.h"
#include "update/package_file.h"

namespace update {

// Unpacks `package` into `destination` (an existing, private folder), entry
// by entry, dropping the first path component of every entry. Refuses, with
// an error and without writing through it, every entry that would land or
// point outside `destination`: a ".." component, an absolute path, a symbolic
// link whose target leaves the folder, a hard link to anything but a file
// unpacked before it. Device nodes, fifos and sockets are refused too.
// Permission bits are kept without set-user-ID, set-group-ID and sticky;
// modification times are kept; owners and extended attributes are not.
// `destination` takes the top-level folder's permission bits (0755 when the
// archive has no entry for it). Every gzip member's trailer (CRC-32 and
// length) is checked, to the end of the package; a damaged stream, a damaged
// tar header or bytes after the stream end it with the decoder's message.
base::Result<void> unpack(std::span<const uint8_t> package, const std::filesystem::path& destination);
// The same from a package on disk, read through its one open file up to its
// size() (bytes written to the file afterwards are never read). Each file's
// writeback to disk is started as soon as it is written. A stop requested
// meanwhile ends it with "update_stopped" within a block of the package.
base::Result<void> unpack(const PackageFile& package, const std::filesystem::path& destination,
                          std::stop_token stop = {});

}  // namespace update
