// The staging folders an installation works in beside the bundle (or, from
// earlier versions, in the temporary folder): their names, their lock, their
// removal, and the clean-up of those an ended process left behind. Defined by
// the platform's file (staging_linux.cpp). Thread rules: any thread; blocks
// on the file system.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace update {

// The start of the name of every staging folder beside `bundle`.
inline std::string staging_prefix(const std::filesystem::path& bundle) {
  return "." + bundle.filename().string() + ".update-";
}

// How old a staging folder must be before a clean-up may take it for
// abandoned: one just made may not be locked yet.
inline constexpr auto kStagingGrace = std::chrono::minutes(1);

// Removes a tree an installation made, even where it holds read-only
// folders. Never follows a link, neither at `root` nor inside it. A stop
// requested meanwhile leaves the rest (for a later clean-up).
void remove_tree(const std::filesystem::path& root, const std::stop_token& stop = {});

// Holds an advisory lock on a staging folder while its installation runs, so
// that the clean-up of another attempt leaves it alone.
class FolderLock {
 public:
  // Fails when the folder cannot be opened without following a link, or
  // someone else holds its lock.
  static base::Result<FolderLock> take(const std::filesystem::path& folder);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Whether an installation holds the lock of `folder`: looked up, never
// probed by taking the lock (which, for that moment, would make a running
// installation's clean-up of another folder take this one for abandoned).
bool is_held(const std::filesystem::path& folder);

}  // namespace update
