/*
 * Checks how a user environment is rebuilt from the current variables and those the process
 * started with. The engine's variables return to their starting value or vanish if they had none,
 * and the others keep their current state. The table passes both sides in as plain data; one test
 * works on the real process environment and has to restore it, and the last checks the pointer
 * form of a list.
 */
#include "base/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(UserEnvironment, TheEnginesVariablesGoBackToTheStartAndTheRestStays) {
  struct Case {
    const char* name;
    std::vector<std::string> current;
    std::string start;
    std::vector<std::string> user;
  };
  // The starting block holds entries separated by zero bytes, so its literals need the s suffix to
  // keep their full length. Entries are compared in order: in the last row the restored variable
  // comes after the current ones. The row without a final zero byte shows that the last entry is
  // still read.
  const std::vector<Case> cases = {
      {"nothing", {}, "", {}},
      {"the cache folder the user had",
       {"HOME=/home/u", "XDG_CACHE_HOME=/home/u/.cache/pellix-studio"},
       "HOME=/home/u\0XDG_CACHE_HOME=/home/u/.cache\0"s,
       {"HOME=/home/u", "XDG_CACHE_HOME=/home/u/.cache"}},
      {"none where the user had none",
       {"XDG_CACHE_HOME=/home/u/.cache/pellix-studio", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "PATH=/bin"},
       "PATH=/bin\0"s,
       {"PATH=/bin"}},
      {"the user's own drawing choice stays",
       {"WEBKIT_DISABLE_COMPOSITING_MODE=1"},
       "WEBKIT_DISABLE_COMPOSITING_MODE=1"s,
       {"WEBKIT_DISABLE_COMPOSITING_MODE=1"}},
      {"what changed since the start otherwise stays as it is now",
       {"PATH=/opt/bin:/bin", "ADDED=1"},
       "PATH=/bin\0GONE=1\0"s,
       {"PATH=/opt/bin:/bin", "ADDED=1"}},
      {"a name that only begins like one of them is the user's",
       {"XDG_CACHE_HOMES=/x"},
       "XDG_CACHE_HOME=/c\0"s,
       {"XDG_CACHE_HOMES=/x", "XDG_CACHE_HOME=/c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(base::user_environment_from(c.current, c.start), c.user) << c.name;
}

TEST(UserEnvironment, ThisProcesssCacheFolderGoesBackToItsStart) {
  const char* start = std::getenv("XDG_CACHE_HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = start != nullptr ? start : "";
  ::setenv("XDG_CACHE_HOME", "/set/by/the/program", 1);
  ::setenv("PELLIX_SET_AT_RUN_TIME", "1", 1);
  // Taken while both changes are in place; the real variables are then restored before anything is
  // checked.
  const auto user = base::user_environment();
  if (start != nullptr) {
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  ::unsetenv("PELLIX_SET_AT_RUN_TIME");
  EXPECT_EQ(std::find(user.begin(), user.end(), "XDG_CACHE_HOME=/set/by/the/program"), user.end());
  if (start != nullptr) {
    EXPECT_NE(std::find(user.begin(), user.end(), "XDG_CACHE_HOME=" + saved), user.end());
  }
  EXPECT_NE(std::find(user.begin(), user.end(), "PELLIX_SET_AT_RUN_TIME=1"), user.end());
}

TEST(UserEnvironment, PointersEndWithANullPointer) {
  // A named list, so that the strings outlive the pointers taken from them.
  std::vector<std::string> entries = {"A=1", "B=2"};
  const auto pointers = base::environment_pointers(entries);
  ASSERT_EQ(pointers.size(), 3u);
  EXPECT_STREQ(pointers[0], "A=1");
  EXPECT_STREQ(pointers[1], "B=2");
  EXPECT_EQ(pointers[2], nullptr);
}

}  // namespace
