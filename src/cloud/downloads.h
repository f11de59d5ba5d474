// Where a download of a studio window lands: the Downloads folder, under a
// cleaned-up name that never replaces anything already there.
//
// The web view writes a download to the destination it is given and to an
// intermediate name beside it ("<destination>.wkdownload"), which it renames
// onto the destination at the end. Neither may be a path that anything else
// can have put a file or a link at, so every download is written into a
// staging folder of its own, made fresh (mode 0700) inside the Downloads
// folder, and the finished file is moved from there to its final name, which
// is taken only if nothing is there. The staging folder goes in either case.
// Thread rules: plain functions; the final move is atomic in the file system,
// so two downloads of one name never meet, whichever threads they run on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/types.h"

namespace cloud {

// The cleaned name of a download: the name the web view suggests unless it is
// empty or not UTF-8, else the last segment of the URL's path (left
// percent-encoded), else "download"; slashes and backslashes become "_",
// leading dots go.
std::string download_name(std::string_view suggested, std::string_view url);

// The name for the n-th attempt (n from 1): the name itself, then
// "stem (n).ext" ("report (2).pdf", "archive.tar (2).gz", "notes (2).").
// A result longer than `max_bytes` is shortened to fit by cutting the stem
// at a character boundary, keeping the number and the extension (and the
// extension too when nothing of the stem would be left).
std::string numbered_name(std::string_view name, int n, size_t max_bytes = 255);

// Makes `folder` and its missing parents (mode 0755).
base::Result<void> make_folder(const std::filesystem::path& folder);

// A new, empty staging folder for one download inside `folder`.
base::Result<std::filesystem::path> make_staging(const std::filesystem::path& folder);

// Moves the finished file `file` to the first numbered form of `name` in
// `folder` that nothing occupies, never replacing anything; returns the path
// it now has.
base::Result<std::filesystem::path> deliver(const std::filesystem::path& file,
                                            const std::filesystem::path& folder, std::string_view name);

// Removes the staging folder and whatever the web view left in it.
void remove_staging(const std::filesystem::path& staging);

// The locks a window's downloads hold on their staging folders while they
// run, so that the start of another instance, clearing what downloads cut
// short by the end of their process left behind, knows them from leftovers.
// Main thread only.
class StagingLocks {
 public:
  StagingLocks() = default;
  ~StagingLocks();
  StagingLocks(const StagingLocks&) = delete;
  StagingLocks& operator=(const StagingLocks&) = delete;

  // Takes the lock on `staging` for as long as its download runs.
  base::Result<void> hold(const std::filesystem::path& staging);
  void release(const std::filesystem::path& staging);

 private:
  std::map<std::string, int> held_;
};

// Removes the staging folders in `folder` that no running download holds,
// with the partial data in them; a folder that holds a finished file (one
// that could not be put in place) stays, as does an empty folder made in the
// last minute (its download may be about to take its lock).
void remove_stale_staging(const std::filesystem::path& folder);

}  // namespace cloud

namespace cloud::window {

// The download handler of a studio window, holding its own copy of the
// Downloads folder. A requested download is written into a new staging
// folder there (the Downloads folder is made first if it is missing); when it
// has finished it is moved to its final name. A download that fails, is
// cancelled or cannot be put in place leaves no file behind apart from one it
// cannot move (kept in its staging folder) and is reported as
// "download_failed: {reason}". The staging folder is locked (`locks`) while
// the download runs. Main thread, one event at a time.
bool handle_download(const std::filesystem::path& downloads, shell::DownloadEvent& event,
                     StagingLocks& locks);

}  // namespace cloud::window
