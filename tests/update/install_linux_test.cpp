#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "test_util.h"
#include "update/install.h"

namespace update {
namespace {

using testing::make_tar;
using testing::read_text;
using testing::shell_quote;
using testing::TempDir;
using testing::tree;
using testing::write_text;
namespace fs = std::filesystem;

const std::vector<std::string> kOldTree{"bin/",   "bin/pellix-studio",    "old-only",
                                        "share/", "share/pellix-studio/", "share/pellix-studio/bundle"};
const std::vector<std::string> kNewTree{"bin/",
                                        "bin/pellix-studio",
                                        "lib/",
                                        "lib/libx.so",
                                        "lib/libx.so.1",
                                        "share/",
                                        "share/pellix-studio/",
                                        "share/pellix-studio/bundle"};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(parent_);
    write_text(bundle_ / "bin/pellix-studio", "old program");
    write_text(bundle_ / "old-only", "");
    write_text(bundle_ / kLinuxBundleMarker, "");
    package_ = make_tar(work_, R"([
      {"name": "Another Name", "type": "dir"},
      {"name": "Another Name/bin/pellix-studio", "data": "new program", "mode": 493},
      {"name": "Another Name/share/pellix-studio/bundle", "data": ""},
      {"name": "Another Name/lib/libx.so.1", "data": "lib"},
      {"name": "Another Name/lib/libx.so", "type": "symlink", "target": "libx.so.1"}
    ])");
  }

  // "old", "new", or what else the bundle's path holds.
  std::string bundle_state() const {
    auto files = tree(bundle_);
    std::string program = read_text(bundle_ / "bin/pellix-studio");
    if (files == kOldTree && program == "old program") return "old";
    if (files == kNewTree && program == "new program") return "new";
    return "broken";
  }

  // Names in the bundle's folder: the bundle alone once an install has ended.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  TempDir dir_;
  TempDir work_;
  fs::path parent_ = dir_ / "Applications";
  fs::path bundle_ = parent_ / "Pellix Studio";
  ExtractPath target_{bundle_, true};
  std::vector<uint8_t> package_;
};

TEST_F(Install, ReplacesTheBundleWholeAtEveryStep) {
  std::vector<std::string> steps;
  InstallHooks hooks;
  hooks.between_steps = [&](std::string_view step) {
    steps.emplace_back(step);
    EXPECT_EQ(bundle_state(), step == "replaced" ? "new" : "old") << step;
  };
  const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  auto result = install(target_, package_, hooks);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(steps, (std::vector<std::string>{"staged", "unpacked", "replaced"}));
  EXPECT_EQ(bundle_state(), "new");
  EXPECT_GE(fs::last_write_time(bundle_), before);
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
}

TEST_F(Install, WithoutAnExchangeTheOldBundleIsKeptUntilTheNewIsInPlace) {
  std::vector<std::string> steps;
  InstallHooks hooks;
  hooks.exchange = [](const fs::path&, const fs::path&) { return ENOSYS; };
  hooks.between_steps = [&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "moved_aside") {
      // The old bundle waits, whole, in the staging folder beside.
      ASSERT_EQ(beside().size(), 1u);
      const fs::path staging = parent_ / beside()[0];
      EXPECT_TRUE(beside()[0].starts_with(".Pellix Studio.update-"));
      EXPECT_EQ(tree(staging / "current_app"), kOldTree);
    }
  };
  auto result = install(target_, package_, hooks);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(steps, (std::vector<std::string>{"staged", "unpacked", "moved_aside", "replaced"}));
  EXPECT_EQ(bundle_state(), "new");
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
}

TEST_F(Install, FailuresLeaveTheOldBundle) {
  struct Case {
    const char* name;
    ExtractPath target;
    std::vector<uint8_t> package;
    InstallHooks hooks;
    std::string message;  // a part of the message
  };
  InstallHooks no_exchange_then_lost;
  no_exchange_then_lost.exchange = [](const fs::path&, const fs::path&) { return ENOSYS; };
  no_exchange_then_lost.between_steps = [&](std::string_view step) {
    // The new bundle vanishes after the old one was moved aside.
    if (step == "moved_aside") fs::remove_all(parent_ / beside()[0] / "new");
  };
  InstallHooks exchange_fails;
  exchange_fails.exchange = [](const fs::path&, const fs::path&) { return EIO; };
  InstallHooks refused;
  refused.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
  refused.privileged_replace = [](const fs::path&, const fs::path&) -> base::Result<void> {
    return base::fail("update_elevation_refused");
  };
  const Case cases[] = {
      {"not a bundle", ExtractPath{bundle_, false}, package_, {}, "update_not_in_bundle"},
      {"corrupt package", target_, {1, 2, 3}, {}, ""},
      {"hostile package",
       target_,
       make_tar(work_, R"([{"name": "x/../../escaped", "data": "x"}])"),
       {},
       "update_archive_path_outside"},
      {"new bundle lost after moving aside", target_, package_, no_exchange_then_lost, "could not move"},
      {"exchange fails", target_, package_, exchange_fails, "could not move"},
      {"privileged replacement refused", target_, package_, refused, "Failed to move the new app into place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install(c.target, c.package, c.hooks);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find(c.message), std::string::npos) << result.error().message();
    EXPECT_EQ(bundle_state(), "old");
    EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
  }
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
}

TEST_F(Install, AStagingFolderLeftByAnInterruptedInstallIsCleanedUp) {
  write_text(parent_ / ".Pellix Studio.update-abc123/new/bin/pellix-studio", "half");
  write_text(parent_ / ".Other.update-abc123/keep", "not ours");
  ASSERT_TRUE(install(target_, package_).has_value());
  auto names = beside();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".Other.update-abc123", "Pellix Studio"}));
}

TEST_F(Install, APermissionProblemGoesThroughThePrivilegedReplacement) {
  // The bundle's own folder may not be moved (as when it belongs to root).
  fs::path source_seen;
  InstallHooks hooks;
  hooks.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
  hooks.privileged_replace = [&](const fs::path& source, const fs::path& bundle) {
    source_seen = source;
    return replace_with_copy(source, bundle);
  };
  auto result = install(target_, package_, hooks);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(source_seen.parent_path().parent_path(), parent_);
  EXPECT_EQ(bundle_state(), "new");
  EXPECT_EQ(fs::read_symlink(bundle_ / "lib/libx.so"), "libx.so.1");
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
}

// Runs `body` in a child process that may not write to the bundle's folder
// (as user "nobody" when the tests run as root); the child's exit status is
// 0 when `body` returns true.
bool in_child_without_write_access(const fs::path& dir, const fs::path& parent,
                                   const std::function<bool()>& body) {
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  } else {
    fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!root) fs::permissions(parent, fs::perms::owner_all);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Install, AFolderTheUserMayNotWriteUnpacksInTheTemporaryFolder) {
  // Granted: the helper is handed an unpacked new bundle outside the folder.
  EXPECT_TRUE(in_child_without_write_access(dir_.path(), parent_, [&] {
    bool handed_new_bundle = false;
    InstallHooks hooks;
    hooks.privileged_replace = [&](const fs::path& source, const fs::path& bundle) -> base::Result<void> {
      handed_new_bundle = bundle == bundle_ && read_text(source / "bin/pellix-studio") == "new program" &&
                          source.string().starts_with(fs::temp_directory_path().string());
      return {};
    };
    return install(target_, package_, hooks).has_value() && handed_new_bundle;
  }));
  // Refused: the exact message.
  EXPECT_TRUE(in_child_without_write_access(dir_.path(), parent_, [&] {
    InstallHooks hooks;
    hooks.privileged_replace = [](const fs::path&, const fs::path&) -> base::Result<void> {
      return base::fail("update_elevation_refused");
    };
    auto result = install(target_, package_, hooks);
    return !result && result.error().message() == "Failed to move the new app into place";
  }));
  EXPECT_EQ(bundle_state(), "old");
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
}

TEST_F(Install, ReplaceWithCopyKeepsModesTimesAndLinksAndOnlyReplacesBundles) {
  const fs::path source = work_ / "source";
  write_text(source / "bin/pellix-studio", "new program");
  write_text(source / "share/pellix-studio/bundle", "");
  write_text(source / "lib/libx.so.1", "lib");
  fs::create_symlink("libx.so.1", source / "lib/libx.so");
  fs::permissions(source / "bin/pellix-studio", fs::perms(0755));
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(100);
  fs::last_write_time(source / "bin/pellix-studio", when);

  const fs::path not_a_bundle = work_ / "plain";
  fs::create_directories(not_a_bundle);
  EXPECT_EQ(replace_with_copy(source, not_a_bundle).error().message(), "update_not_in_bundle");
  EXPECT_EQ(replace_with_copy(not_a_bundle, bundle_).error().message(), "update_not_in_bundle");
  EXPECT_EQ(replace_with_copy("relative", bundle_).error().message(), "update_not_in_bundle");
  EXPECT_EQ(bundle_state(), "old");

  auto result = replace_with_copy(source, bundle_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(bundle_state(), "new");
  EXPECT_EQ(fs::status(bundle_ / "bin/pellix-studio").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::last_write_time(bundle_ / "bin/pellix-studio"), when);
  EXPECT_TRUE(fs::is_symlink(bundle_ / "lib/libx.so"));
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
}

TEST(RunElevated, PassesEveryArgumentLiterally) {
  TempDir dir;
  const fs::path out = dir / "argv.txt";
  const fs::path elevator = dir / "elevator";
  write_text(elevator, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                           shell_quote(out.string()) + "\n");
  fs::permissions(elevator, fs::perms(0755));
  const std::vector<std::string> args = {(dir / "it's a \"bundle\"/x").string(),
                                         (dir / "$(touch pwned) `touch pwned2`; rm -rf *").string(),
                                         "a\\b c"};
  ASSERT_TRUE(run_elevated(elevator, args).has_value());
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(read_text(out), expected);
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));

  write_text(elevator, "#!/bin/sh\nexit 126\n");
  EXPECT_EQ(run_elevated(elevator, args).error().message(), "update_elevation_refused");
  EXPECT_EQ(run_elevated(dir / "missing", args).error().message(), "update_elevation_unavailable");
}

TEST(PrivilegedReplace, RunsTheBundlesOwnHelper) {
  // Without the system's pkexec, or with a helper that is not there, the
  // replacement fails and nothing changes.
  TempDir dir;
  write_text(dir / "b/share/pellix-studio/bundle", "");
  auto result = privileged_replace(dir / "source", dir / "b");
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(fs::exists(dir / "b/share/pellix-studio/bundle"));
}

}  // namespace
}  // namespace update
