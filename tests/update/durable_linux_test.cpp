#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "test_util.h"
#include "update/durable.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::read_text;
using testing::TempDir;

int make_folder(int fd) {
  return ::mkdirat(fd, "made", 0700) == 0 ? 0 : errno;
}

// Fails when this process has anything but the folder open: the standard
// streams are open in the test, so a call made in the test's own process
// (or in a copy that kept its descriptors) would fail.
int only_the_folder_is_open(int fd) {
  for (int other = 0; other < 1024; ++other) {
    if (other != fd && ::fcntl(other, F_GETFD) != -1) return EEXIST;
  }
  return 0;
}

int fails_with_eio(int) {
  return EIO;
}

int killed(int) {
  ::raise(SIGKILL);
  return 0;
}

// Held up by the disk for four seconds, then writes in the folder.
int held_then_writes(int fd) {
  ::sleep(4);
  return ::mkdirat(fd, "late", 0700) == 0 ? 0 : errno;
}

// The children of this process that have ended and wait to be collected.
int uncollected_children() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 4 >= stat.size()) continue;
    // "<pid> (<name>) <state> <parent> ..."
    const std::string rest = stat.substr(name_end + 2);
    const char state = rest[0];
    const std::string parent = rest.substr(2, rest.find(' ', 2) - 2);
    if (state == 'Z' && parent == self) ++count;
  }
  return count;
}

TEST(CallApart, TheCallIsMadeInAProcessThatHoldsOnlyTheFolder) {
  TempDir dir;
  const std::string failed = "could not write " + dir.path().string() + " to disk: ";
  struct Case {
    const char* name;
    FolderCall call;
    std::string error;  // empty: it succeeds
  };
  const Case cases[] = {
      {"the call is made on the folder", make_folder, ""},
      {"nothing else of this process is open there", only_the_folder_is_open, ""},
      {"its failure names the folder and the reason", fails_with_eio, failed + std::strerror(EIO)},
      {"its end by a signal is a failure", killed, failed + "ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call_apart(dir.path(), c.call);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  auto missing = call_apart(dir / "missing", make_folder);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "could not write " + (dir / "missing").string() + " to disk: " + std::strerror(ENOENT));
}

TEST(CallApart, AStopDoesNotWaitForTheCallWhichStillEndsAndIsCollected) {
  TempDir dir;
  const int before = uncollected_children();
  std::stop_source stop;
  Clock::time_point asked{};
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asked = Clock::now();
    stop.request_stop();
  });
  auto result = call_apart(dir.path(), held_then_writes, stop.get_token());
  const auto returned = Clock::now();
  stopper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "update_stopped");
  // Long before the held-up call ends by itself.
  EXPECT_LT(returned - asked, std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(dir / "late"));
  // The call goes on to its end, and its process is collected then.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir / "late") && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::is_directory(dir / "late"));
  while (uncollected_children() > before && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(uncollected_children(), before);
}

TEST(Sync, TheFileSystemAndAFoldersEntriesReachTheDisk) {
  TempDir dir;
  testing::write_text(dir / "file", "data");
  EXPECT_TRUE(sync_file_system(dir.path()).has_value());
  EXPECT_TRUE(sync_folder(dir.path()).has_value());
  auto missing = sync_folder(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find(std::strerror(ENOENT)), std::string::npos);
}

}  // namespace
}  // namespace update
