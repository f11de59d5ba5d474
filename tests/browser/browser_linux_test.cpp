#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
  ASSERT_TRUE(browser::open(address).has_value());
  EXPECT_EQ(log(), "1\n" + address + "\n");
  EXPECT_FALSE(fs::exists("x"));
}

TEST_F(MailLauncher, AnUnsuccessfulExitIsARefusal) {
  for (const char* status : {"1", "7"}) {
    ::setenv("PELLIX_FAKE_OPEN_STATUS", status, 1);
    auto result = browser::open("mailto:support@pellix.app");
    ASSERT_FALSE(result.has_value()) << status;
    EXPECT_EQ(result.error().message(), "open refused the mail link");
  }
  ::setenv("PELLIX_FAKE_OPEN_SIGNAL", "1", 1);
  auto killed = browser::open("mailto:support@pellix.app");
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(), "open refused the mail link");
}

TEST_F(MailLauncher, AMissingLauncherGivesTheSystemsError) {
  ::setenv("PATH", dir_.string().c_str(), 1);
  fs::remove(dir_ / "xdg-open");
  auto result = browser::open("mailto:support@pellix.app");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "No such file or directory");
}

}  // namespace
