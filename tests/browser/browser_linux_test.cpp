#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "browser/browser.h"

namespace {

namespace fs = std::filesystem;

// Puts a stand-in xdg-open first on PATH: it writes its argument count and
// arguments, one per line, to a file and exits with the status it is told.
class MailLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pellix-browser-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const fs::path script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$#\" \"$@\" > \"$PELLIX_FAKE_OPEN_LOG\"\n"
                             "[ \"$PELLIX_FAKE_OPEN_SIGNAL\" = 1 ] && kill -TERM $$\n"
                             "exit \"$PELLIX_FAKE_OPEN_STATUS\"\n";
    fs::permissions(script, fs::perms::owner_all);
    saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    ::setenv("PELLIX_FAKE_OPEN_LOG", (dir_ / "log").c_str(), 1);
    ::setenv("PELLIX_FAKE_OPEN_STATUS", "0", 1);
    ::setenv("PELLIX_FAKE_OPEN_SIGNAL", "0", 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Opens `address` and waits for the opener to end: the refusal's message,
  // or nullopt when it ended well (the log is then written).
  std::optional<std::string> open_and_wait(const std::string& address) {
    auto refusal = std::make_shared<std::promise<std::string>>();
    auto refused = refusal->get_future();
    auto opened =
        browser::open(address, [refusal](const base::Error& e) { refusal->set_value(e.message()); });
    EXPECT_TRUE(opened.has_value());
    if (refused.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return refused.get();
    return std::nullopt;
  }
  std::string log() const {
    std::ifstream in(dir_ / "log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string saved_path_;
};

TEST_F(MailLauncher, PassesTheAddressAsOneArgumentNeverThroughAShell) {
  const std::string address = "mailto:support@pellix.app?subject=a%20b;$(touch x)&body=`id` 'q' \"w\"";
  ::setenv("PELLIX_FAKE_OPEN_STATUS", "3", 1);  // ends with a refusal, after writing its log
  EXPECT_EQ(open_and_wait(address), "open refused the mail link");
  EXPECT_EQ(log(), "1\n" + address + "\n");
  EXPECT_FALSE(fs::exists("x"));
}

TEST_F(MailLauncher, AnUnsuccessfulExitIsARefusal) {
  for (const char* status : {"1", "7"}) {
    ::setenv("PELLIX_FAKE_OPEN_STATUS", status, 1);
    EXPECT_EQ(open_and_wait("mailto:support@pellix.app"), "open refused the mail link") << status;
  }
  ::setenv("PELLIX_FAKE_OPEN_SIGNAL", "1", 1);
  EXPECT_EQ(open_and_wait("mailto:support@pellix.app"), "open refused the mail link");
}

// The opener may run as long as the mail client: open returns at once and
// the refusal comes when it ends. A descriptor the program holds open without
// close-on-exec is not passed on.
TEST_F(MailLauncher, DoesNotWaitForTheOpenerAndPassesOnlyTheStandardStreams) {
  const fs::path script = dir_ / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\n"
                           "ls /proc/$$/fd > \"$PELLIX_FAKE_OPEN_LOG.fds\"\n"
                           "sleep 2\n"
                           "exit 5\n";
  const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a socket of a library may be
  ASSERT_GE(leaky, 3);
  auto refusal = std::make_shared<std::promise<std::string>>();
  auto refused = refusal->get_future();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(browser::open("mailto:support@pellix.app", [refusal](const base::Error& e) {
                refusal->set_value(e.message());
              }).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(refused.get(), "open refused the mail link");
  ::close(leaky);
  std::ifstream listing(dir_ / "log.fds");
  std::string fd;
  std::vector<std::string> fds;
  while (listing >> fd) fds.push_back(fd);
  // The shell's own listing of its folder shows as one more descriptor, above 2.
  ASSERT_FALSE(fds.empty());
  for (const auto& entry : fds) {
    EXPECT_NE(entry, std::to_string(leaky)) << "the program's descriptor reached the opener";
  }
}

TEST_F(MailLauncher, AMissingLauncherGivesTheSystemsError) {
  ::setenv("PATH", dir_.string().c_str(), 1);
  fs::remove(dir_ / "xdg-open");
  auto result = browser::open("mailto:support@pellix.app", [](const base::Error&) { ADD_FAILURE(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "No such file or directory");
}

}  // namespace
