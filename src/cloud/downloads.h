// Where a download of a studio window lands: the Downloads folder, under a
// cleaned-up name that never replaces anything already there.
// Thread rules: plain functions; call them from one thread per folder or not,
// the reservation is atomic in the file system either way.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/types.h"

namespace cloud {

// The cleaned name of a download: the name the web view suggests unless it is
// empty or not UTF-8, else the last segment of the URL's path (left
// percent-encoded), else "download"; slashes and backslashes become "_",
// leading dots go.
std::string download_name(std::string_view suggested, std::string_view url);

// The name for the n-th attempt (n from 1): the name itself, then
// "stem (n).ext" ("report (2).pdf", "archive.tar (2).gz", "notes (2).").
std::string numbered_name(std::string_view name, int n);

// Picks the first numbered form of `name` that nothing in `folder` occupies
// and reserves it by creating it as an empty file, exclusively, so two
// downloads that start together never get the same path. The web view then
// writes over that empty file, which it must be allowed to do. When the file
// cannot be created for another reason (no such folder, no permission) the
// first free-looking path is returned unreserved and the web view's own write
// fails there as it would have anyway.
std::filesystem::path reserve_download(const std::filesystem::path& folder, std::string_view name);

}  // namespace cloud

namespace cloud::window {

// The download handler of a studio window, holding its own copy of the
// Downloads folder. A requested download gets its destination replaced by a
// reserved path there (the final component of the proposed destination is the
// suggested name; an empty one means no suggestion). A finished one, whether
// it succeeded or not, is left alone. Always lets the download go on.
// Main thread, one event at a time.
bool handle_download(const std::filesystem::path& downloads, shell::DownloadEvent& event);

}  // namespace cloud::window
