/*
 * Replaces a small bundle with a new version in temporary folders and checks what is left after
 * success, failure or a stop; shell scripts play the bundles' programs. The Install fixture builds
 * the old bundle and a package, then calls install() with hooks, through which a test watches the
 * steps, makes a call fail or times a stop. HelperInstall adds a signing key and runs
 * helper_install() in the same process. Both judge the outcome by the bundle's tree and program
 * and by the names beside it. The tests at the end run the error descriptions, the program check
 * and the elevation by themselves.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/base64.h"
#include "test_util.h"
#include "update/durable.h"
#include "update/install.h"
#include "update/staging.h"

namespace update {
namespace {

using testing::make_tar;
using testing::read_text;
using testing::shell_quote;
using testing::TempDir;
using testing::tree;
using testing::write_text;
namespace fs = std::filesystem;

// What tree() gives for the bundle that SetUp() writes. bundle_state() compares the lists with ==,
// so a file added in SetUp() has to be added here too, at its place in the order.
const std::vector<std::string> kOldTree{"bin/",   "bin/pellix-studio",    "old-only",
                                        "share/", "share/pellix-studio/", "share/pellix-studio/bundle"};
// The package's top folder does not appear here: its contents become the bundle's own. "old-only"
// is absent as well, so a new version laid over the old files instead of replacing them would not
// match.
const std::vector<std::string> kNewTree{"bin/",
                                        "bin/pellix-studio",
                                        "lib/",
                                        "lib/libx.so",
                                        "lib/libx.so.1",
                                        "share/",
                                        "share/pellix-studio/",
                                        "share/pellix-studio/bundle"};

// The programs of the two bundles: each answers the start check (whatever
// it is asked) with its version.
const char* const kNewVersion = "0.2.5809";
// One release below kNewVersion (5808 against 5809), so that the helper, which refuses a version
// that is not newer than the installed one, accepts the package.
const std::string kOldProgram = "#!/bin/sh\necho 'pellix-studio 0.2.5808'\n";
const std::string kNewProgram = "#!/bin/sh\necho 'pellix-studio 0.2.5809'\n";

// A package of the new bundle, with its program as given.
std::vector<uint8_t> package_with(const TempDir& dir, const std::string& program,
                                  const std::string& top = "Another Name") {
  // There are no entries for bin, lib or share, yet kNewTree expects them: unpacking has to make
  // the folders that files need. The top folder's name differs from the bundle's, so the bundle
  // can keep its own name only if the installation does not take the package's.
  nlohmann::json entries = nlohmann::json::array({
      // A mode no folder gets by default, to see that the bundle's folder takes it.
      {{"name", top}, {"type", "dir"}, {"mode", 0751}},
      {{"name", top + "/bin/pellix-studio"}, {"data", program}, {"mode", 0755}},
      {{"name", top + "/share/pellix-studio/bundle"}, {"data", ""}},
      {{"name", top + "/lib/libx.so.1"}, {"data", "lib"}},
      {{"name", top + "/lib/libx.so"}, {"type", "symlink"}, {"target", "libx.so.1"}},
  });
  return make_tar(dir, entries.dump());
}

// Holds an installed old bundle and a package of the new one. The installation works in dir_,
// while packages and the files that test programs leave go to work_, so that beside() shows
// nothing but what the installation itself put next to the bundle.
class Install : public ::testing::Test {
 protected:
  // The program gets its execute permission because the helper runs the installed program to learn
  // its version. The marker file makes the folder a bundle; a package without one is refused.
  void SetUp() override {
    fs::create_directory(parent_);
    write_text(bundle_ / "bin/pellix-studio", kOldProgram);
    fs::permissions(bundle_ / "bin/pellix-studio", fs::perms(0755));
    write_text(bundle_ / "old-only", "");
    write_text(bundle_ / kLinuxBundleMarker, "");
    package_ = package_with(work_, kNewProgram);
  }

  base::Result<void> install_package(const std::vector<uint8_t>& package, const InstallHooks& hooks = {}) {
    return install_into(target_, package, hooks);
  }

  // Takes the target as an argument so that a case can pass one that is no bundle. The package
  // file is a local here and stays open until install() has returned.
  base::Result<void> install_into(const ExtractPath& target, const std::vector<uint8_t>& package,
                                  const InstallHooks& hooks, std::stop_token stop = {}) {
    auto file = package_file(package);
    return install(target, NewVersion{file, kNewVersion, "signature"}, stop, hooks);
  }

  // A new file for each call, made in work_ so that it is not seen beside the bundle. The checks
  // are EXPECT_* because ASSERT_* returns without a value and so cannot stand in a function that
  // returns one.
  PackageFile package_file(const std::vector<uint8_t>& bytes) const {
    auto file = PackageFile::create(work_.path());
    EXPECT_TRUE(file.has_value());
    EXPECT_TRUE(file->append(bytes).has_value());
    return std::move(*file);
  }

  // "old", "new", or what else the bundle's path holds.
  std::string bundle_state() const {
    // Tree and program are both compared: a bundle with the right file names but the other
    // version's program, or a mixture of the two trees, is "broken". Tests that install a program
    // of their own therefore compare the tree and the program text separately.
    auto files = tree(bundle_);
    std::string program = read_text(bundle_ / "bin/pellix-studio");
    if (files == kOldTree && program == kOldProgram) return "old";
    if (files == kNewTree && program == kNewProgram) return "new";
    return "broken";
  }

  // Names in the bundle's folder: the bundle alone once an install has ended.
  std::vector<std::string> beside() const {
    // The order of a directory listing is unspecified. Comparing with a list of one name needs no
    // sorting; a test that expects several names has to sort them first.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Members are initialized in the order they are declared: parent_ needs dir_, bundle_ needs
  // parent_ and target_ needs bundle_, so this order has to stay.
  TempDir dir_;
  TempDir work_;
  fs::path parent_ = dir_ / "Applications";
  fs::path bundle_ = parent_ / "Pellix Studio";
  // The flag says that the path is a bundle; with false, install() fails with
  // "update_not_in_bundle".
  ExtractPath target_{bundle_, true};
  std::vector<uint8_t> package_;
};

TEST_F(Install, ReplacesTheBundleWholeAtEveryStep) {
  std::vector<std::string> steps;
  InstallHooks hooks;
  // Runs after each step while the installation waits for it, so the bundle is looked at in every
  // state between two steps. It has to be the whole old one up to "synced" and the whole new one
  // at "replaced".
  hooks.between_steps = [&](std::string_view step) {
    steps.emplace_back(step);
    EXPECT_EQ(bundle_state(), step == "replaced" ? "new" : "old") << step;
  };
  // One second of allowance, since file times come from a coarser clock than now() and could
  // otherwise lie just before it.
  const auto before = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  auto result = install_package(package_, hooks);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(steps, (std::vector<std::string>{"staged", "unpacked", "checked", "synced", "replaced"}));
  EXPECT_EQ(bundle_state(), "new");
  // 0751 is the mode of the package's top entry. It shows that the entry was applied to the folder
  // that now stands at the bundle's path.
  EXPECT_EQ(fs::status(bundle_).permissions(), fs::perms(0751));
  EXPECT_EQ(fs::status(bundle_ / "bin/pellix-studio").permissions(), fs::perms(0755));
  EXPECT_GE(fs::last_write_time(bundle_), before);
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
}

TEST_F(Install, WithoutAnExchangeTheOldBundleIsKeptUntilTheNewIsInPlace) {
  std::vector<std::string> steps;
  std::vector<std::string> renames;
  InstallHooks hooks;
  // ENOSYS is the answer of a kernel without the exchange of two paths, and it makes the
  // installation fall back to two plain renames.
  hooks.exchange = [](const fs::path&, const fs::path&) { return ENOSYS; };
  // Notes each rename with the last step seen before it, then carries it out. Both have to read
  // "after synced": the bundle's path is empty between them, so no other step may fall into that
  // gap.
  hooks.rename = [&](const fs::path& from, const fs::path& to) {
    // Nothing else happens between the two renames: no step in the middle.
    renames.push_back(from.filename().string() + " -> " + to.filename().string() + " after " +
                      (steps.empty() ? "" : steps.back()));
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  hooks.between_steps = [&](std::string_view step) {
    steps.emplace_back(step);
    EXPECT_EQ(bundle_state(), step == "replaced" ? "new" : "old") << step;
    if (step == "replaced") {
      // The old bundle waits, whole, in the staging folder beside.
      ASSERT_EQ(beside().size(), 2u);
      // beside() returns a new vector at each call, so the names are kept in one variable:
      // begin(), end() and the iterator found have to belong to the same vector.
      const auto names = beside();
      const auto staging = std::find_if(names.begin(), names.end(), [](const std::string& name) {
        return name.starts_with(".Pellix Studio.update-");
      });
      ASSERT_NE(staging, names.end());
      EXPECT_EQ(tree(parent_ / *staging / "current_app"), kOldTree);
    }
  };
  auto result = install_package(package_, hooks);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(steps, (std::vector<std::string>{"staged", "unpacked", "checked", "synced", "replaced"}));
  // The old bundle goes out to current_app in the staging folder first, then the unpacked "new"
  // comes in. The other way round, the second folder would have to be renamed onto one that is not
  // empty, which rename() refuses.
  EXPECT_EQ(renames, (std::vector<std::string>{"Pellix Studio -> current_app after synced",
                                               "new -> Pellix Studio after synced"}));
  EXPECT_EQ(bundle_state(), "new");
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
}

TEST_F(Install, WithoutAnExchangeAFailedMoveInPutsTheOldBundleBackOrKeepsIt) {
  // The new bundle cannot be moved in: the old one goes back to its path.
  int calls = 0;
  // The renames are counted: the first moves the old bundle out, the second moves the new one in
  // and fails here with EIO, the third puts the old one back and succeeds.
  InstallHooks put_back;
  put_back.exchange = [](const fs::path&, const fs::path&) { return ENOSYS; };
  put_back.rename = [&](const fs::path& from, const fs::path& to) {
    if (++calls == 2) return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto failed = install_package(package_, put_back);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "could not move the new bundle to " + bundle_.string() + ": " + std::strerror(EIO));
  EXPECT_EQ(bundle_state(), "old");
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});

  // Nor can the old one be put back: it is kept where it is, never removed.
  calls = 0;
  // A copy that keeps the ENOSYS exchange. With >= 2 in place of == 2 the third rename fails too,
  // so the old bundle cannot return to its path. The first half left the old bundle in place,
  // which is why the same fixture serves again.
  InstallHooks stuck = put_back;
  stuck.rename = [&](const fs::path& from, const fs::path& to) {
    if (++calls >= 2) return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  auto lost = install_package(package_, stuck);
  ASSERT_FALSE(lost.has_value());
  // The staging folder's name ends in characters chosen at run time, so the message is searched
  // for the part before them.
  EXPECT_NE(lost.error().message().find("the old bundle could not be put back and is kept at " +
                                        (parent_ / ".Pellix Studio.update-").string()),
            std::string::npos)
      << lost.error().message();
  // The single name left is the staging folder: the bundle's path is empty, and removing the
  // staging folder as after other failures would destroy the last whole copy of the old bundle.
  ASSERT_EQ(beside().size(), 1u);
  EXPECT_EQ(tree(parent_ / beside()[0] / "current_app"), kOldTree);
}

TEST_F(Install, AFailureAfterTheSwapPutsTheOldBundleBack) {
  // The new bundle is in place, then its folder cannot be written to disk or
  // its program no longer answers from the bundle's path.
  auto break_program = [this](std::string_view step) {
    if (step == "replaced") write_text(bundle_ / "bin/pellix-studio", "#!/bin/sh\nexit 3\n");
  };
  auto no_exchange = [](const fs::path&, const fs::path&) { return ENOSYS; };
  auto renamed = [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  int syncs = 0;
  // Fails the first call, which is the write after the swap, and lets later ones succeed, so that
  // putting the old bundle back is not disturbed by the same fault.
  auto first_sync_fails = [&](const fs::path& folder, std::stop_token) -> base::Result<void> {
    EXPECT_EQ(folder, parent_);
    if (++syncs == 1) return base::fail("could not write " + folder.string() + " to disk: EIO");
    return {};
  };
  const std::string not_held =
      "the bundle does not hold version 0.2.5809 after the installation: the new version does not start: "
      "exit status 3";
  // The expected message is the reason alone; the loop adds "; the old bundle was put back", which
  // is common to these cases.
  struct Case {
    const char* name;
    InstallHooks hooks;
    std::string message;
  };
  const Case cases[] = {
      {"check fails after an exchange", {.between_steps = break_program}, not_held},
      {"check fails after two renames",
       {.exchange = no_exchange, .rename = renamed, .between_steps = break_program},
       not_held},
      {"the swap cannot be written to disk",
       {.sync_folder = first_sync_fails},
       "could not write " + parent_.string() + " to disk: EIO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared by the cases through the lambda's reference. Without the reset the
    // sync would fail in the first case that calls it and no longer in the one that is about it.
    syncs = 0;
    auto result = install_package(package_, c.hooks);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message + "; the old bundle was put back");
    EXPECT_EQ(bundle_state(), "old");
    EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
  }

  // Nor can the old bundle be put back: it is kept beside, under the name the
  // error gives, where no clean-up removes it.
  int exchanges = 0;
  // The first exchange is made for real and puts the new bundle in; the second, which should bring
  // the old one back, fails. The old bundle is then in the staging folder and has to be moved to a
  // name that lasts.
  InstallHooks stuck{.exchange =
                         [&](const fs::path& a, const fs::path& b) {
                           if (++exchanges == 2) return EIO;
                           return exchange_paths(a, b);
                         },
                     .between_steps = break_program};
  auto kept = install_package(package_, stuck);
  ASSERT_FALSE(kept.has_value());
  const std::string prefix = not_held + "; the old bundle could not be put back (" + std::strerror(EIO) +
                             ") and is kept at " + (parent_ / "Pellix Studio.previous-").string();
  ASSERT_TRUE(kept.error().message().starts_with(prefix)) << kept.error().message();
  // The kept folder's name ends in characters chosen at run time, so it is taken from the message:
  // 16 is the length of " and is kept at ", and the rest of the text is the path.
  const fs::path kept_at =
      kept.error().message().substr(kept.error().message().find(" and is kept at ") + 16);
  EXPECT_EQ(tree(kept_at), kOldTree);
  EXPECT_EQ(read_text(kept_at / "bin/pellix-studio"), kOldProgram);
  // A further installation goes over the broken bundle and cleans up beside it. The kept folder
  // starts with "Pellix Studio.previous-" and not with the staging prefix ".Pellix
  // Studio.update-", so it has to survive.
  ASSERT_TRUE(install_package(package_).has_value());
  EXPECT_EQ(bundle_state(), "new");
  EXPECT_EQ(tree(kept_at), kOldTree);
}

// A write to disk that the disk holds up for ten seconds, as a sync of a
// large tree on a slow disk is: it cannot be interrupted.
int held_write(int) {
  ::sleep(10);
  return 0;
}

TEST_F(Install, AStopAtAnyStepEndsTheInstallationAtOnce) {
  // The new program answers once (in the staging folder), then hangs.
  const std::string ran = (work_ / "ran").string();
  // The file `ran` is the program's memory. On the first run it does not exist, so the program
  // creates it and answers; on the second, at the bundle's path, it is there and the program
  // sleeps past the check.
  const auto hangs_second_time =
      package_with(work_, "#!/bin/sh\nif [ -e '" + ran + "' ]; then exec sleep 30; fi\n: > '" + ran +
                              "'\necho 'pellix-studio 0.2.5809'\n");
  const auto hangs = package_with(work_, "#!/bin/sh\nexec sleep 30\n");
  // A case names either a step in stop_at or a write in held_sync. With stop_at empty no step
  // matches, and the stop comes from the held-up write instead.
  struct Case {
    const char* name;
    std::vector<uint8_t> package;
    std::string stop_at;  // the step after which the stop comes, a moment later
    std::vector<std::string> steps;
    // Or the write to disk that is held up, and during which the stop comes.
    std::string held_sync = "";
  };
  // The steps expected are those reported before the stop took effect. For the bundle's folder the
  // list ends at "synced", without "replaced": the swap is written to disk before that step is
  // reported.
  const Case cases[] = {
      {"while unpacking", package_, "staged", {"staged"}},
      {"during the start check", hangs, "unpacked", {"staged", "unpacked"}},
      {"during the check after the swap",
       hangs_second_time,
       "replaced",
       {"staged", "unpacked", "checked", "synced", "replaced"}},
      {"while the new tree is written to disk", package_, "", {"staged", "unpacked", "checked"}, "tree"},
      {"while the swap is written to disk",
       package_,
       "",
       {"staged", "unpacked", "checked", "synced"},
       "bundle's folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mark left by an earlier case would make the program hang at its first run, in the staging
    // folder, instead of after the swap.
    fs::remove(ran);
    std::stop_source stop;
    std::vector<std::string> steps;
    // Declared after `stop`, so it is destroyed first: its destructor joins the thread while the
    // stop source it refers to still exists.
    std::jthread stopper;
    // The delay of 300 ms lets install() go on from the hook into the work that is to be
    // interrupted; a stop made inside the hook would be seen before that work begins.
    auto stop_soon = [&] {
      stopper = std::jthread([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
      });
    };
    InstallHooks hooks;
    hooks.between_steps = [&](std::string_view step) {
      steps.emplace_back(step);
      if (step != c.stop_at) return;
      if (step == "staged") {
        // Unpacking takes less than a moment here: the stop is already there.
        stop.request_stop();
        return;
      }
      stop_soon();
    };
    // The held-up write is made as the real ones are (in a process of its
    // own); the stop comes while it waits on the disk.
    auto held_up = [&](const fs::path& folder, std::stop_token token) {
      if (!stop.stop_requested()) stop_soon();
      return call_apart(folder, held_write, std::move(token));
    };
    hooks.sync_file_system = [&](const fs::path& folder, std::stop_token token) {
      return c.held_sync == "tree" ? held_up(folder, token) : sync_file_system(folder, token);
    };
    hooks.sync_folder = [&](const fs::path& folder, std::stop_token token) {
      return c.held_sync == "bundle's folder" ? held_up(folder, token) : sync_folder(folder, token);
    };
    const auto started = std::chrono::steady_clock::now();
    auto result = install_into(target_, c.package, hooks, stop.get_token());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    // Only the start is compared, since a stop after the swap adds that the old bundle was put
    // back.
    EXPECT_TRUE(result.error().message().starts_with("update_stopped")) << result.error().message();
    EXPECT_EQ(steps, c.steps);
    // Long before the program's own limit would have ended its check.
    EXPECT_LT(took, kStartCheckLimit / 2);
    EXPECT_EQ(bundle_state(), "old");
    // What was staged is left, at most, for the clean-up at the next start.
    for (const auto& name : beside()) {
      EXPECT_TRUE(name == "Pellix Studio" || name.starts_with(".Pellix Studio.update-")) << name;
      // As it will be at a later start, once it is no longer new.
      if (name != "Pellix Studio") {
        // The clean-up leaves a folder that was just made alone, because its installation may not
        // have locked it yet. Setting its time back by two minutes takes the place of waiting.
        fs::last_write_time(parent_ / name, fs::file_time_type::clock::now() - std::chrono::minutes(2));
        // A write to disk just started shares the folder's lock until its
        // process has let go of all but the folder, a moment after it starts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (is_held(parent_ / name) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    // Stands for the next start of the program. It skips a folder that is still locked, hence the
    // wait above it.
    remove_stale_staging(target_);
    EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
  }
}

TEST_F(Install, FailuresLeaveTheOldBundle) {
  struct Case {
    const char* name;
    ExtractPath target;
    std::vector<uint8_t> package;
    InstallHooks hooks;
    std::string message;  // a part of the message
    bool stop = false;    // the program is ending
  };
  // A file system that refuses the move for a reason no administrator mends.
  auto without_prompt = [](int error) {
    InstallHooks hooks;
    hooks.exchange = [error](const fs::path&, const fs::path&) { return error; };
    hooks.privileged_install = [](const NewVersion&, const fs::path&, std::stop_token) -> base::Result<void> {
      ADD_FAILURE() << "no administrator prompt for this";
      return {};
    };
    return hooks;
  };
  InstallHooks exchange_fails;
  exchange_fails.exchange = [](const fs::path&, const fs::path&) { return EIO; };
  InstallHooks refused;
  // EACCES is a permission problem, so here the installation does turn to the privileged one;
  // these cases differ in what that one answers.
  refused.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
  refused.privileged_install = [](const NewVersion&, const fs::path&, std::stop_token) -> base::Result<void> {
    return base::fail("update_elevation_refused");
  };
  // The helper refused, and said why: an administrator reads it in the line.
  InstallHooks refused_with_reason = refused;
  refused_with_reason.privileged_install = [](const NewVersion&, const fs::path&,
                                              std::stop_token) -> base::Result<void> {
    return base::fail("update_elevation_refused: update_not_newer: version 0.2.5809 is not newer than 0.3.0");
  };
  // The helper says it is done, and the bundle is as it was.
  InstallHooks claims = refused;
  // Success from the privileged installation is not taken at its word: the bundle's program is
  // asked afterwards and still answers 0.2.5808, so the installation has to fail.
  claims.privileged_install = [](const NewVersion&, const fs::path&, std::stop_token) -> base::Result<void> {
    return {};
  };
  // For packages that have to be rejected before the swap. The exchange should not be reached; if
  // it is, the test fails and EIO keeps the old bundle in place.
  InstallHooks swapped;
  swapped.exchange = [&](const fs::path&, const fs::path&) {
    ADD_FAILURE() << "nothing may be swapped in";
    return EIO;
  };
  const std::string not_a_bundle = "the package is not a bundle for this system: it has no ";
  const std::string does_not_start = "the new version does not start: ";
  // The modes in the JSON texts are decimal, as JSON has no octal numbers: 493 is 0755, a program
  // that may run, and 420 is 0644, one that may not. Messages are matched by a part, because some
  // go on with details.
  const Case cases[] = {
      {"not a bundle", ExtractPath{bundle_, false}, package_, {}, "update_not_in_bundle"},
      {"corrupt package", target_, {1, 2, 3}, {}, "incorrect header check"},
      {"wrong gzip CRC-32",
       target_,
       make_tar(work_, R"([{"name": "t/share/pellix-studio/bundle", "data": ""},
                           {"name": "t/bin/pellix-studio", "data": "program", "mode": 493}])",
                "crc"),
       {},
       "incorrect data check"},
      {"a package whose paths start with ./", target_,
       make_tar(work_, R"([{"name": "./t/share/pellix-studio/bundle", "data": ""},
                           {"name": "./t/bin/pellix-studio", "data": "#!/bin/sh\necho 'pellix-studio 0.2.5809'\n",
                            "mode": 493}])"),
       swapped, not_a_bundle + "share/pellix-studio/bundle"},
      {"no marker", target_,
       make_tar(work_, R"([{"name": "t/bin/pellix-studio", "data": "#!/bin/sh\n", "mode": 493}])"), swapped,
       not_a_bundle + "share/pellix-studio/bundle"},
      {"a program that may not run", target_,
       make_tar(work_, R"([{"name": "t/share/pellix-studio/bundle", "data": ""},
                           {"name": "t/bin/pellix-studio", "data": "#!/bin/sh\n", "mode": 420}])"),
       swapped, not_a_bundle + "executable bin/pellix-studio"},
      {"a program of another version", target_, package_with(work_, kOldProgram), swapped,
       does_not_start + "it answers \"pellix-studio 0.2.5808\" instead of \"pellix-studio 0.2.5809\""},
      {"a program that crashes", target_, package_with(work_, "#!/bin/sh\nkill -SEGV $$\n"), swapped,
       does_not_start + "ended by signal 11 (SIGSEGV)"},
      {"a program that lacks something", target_,
       package_with(work_,
                    "#!/bin/sh\necho 'error while loading shared libraries: libx.so.9' >&2\nexit 127\n"),
       swapped, does_not_start + "exit status 127: error while loading shared libraries: libx.so.9"},
      {"a program for another machine", target_,
       package_with(work_,
                    "\x7f"
                    "ELF not for this machine"),
       swapped, does_not_start + "Exec format error"},
      {"hostile package",
       target_,
       make_tar(work_, R"([{"name": "x/../../escaped", "data": "x"}])"),
       {},
       "update_archive_path_outside"},
      {"read-only file system", target_, package_, without_prompt(EROFS),
       "could not move the new bundle to " + bundle_.string() + ": the file system is read-only"},
      {"full file system", target_, package_, without_prompt(ENOSPC), "the file system is full"},
      {"another file system", target_, package_, without_prompt(EXDEV),
       "the bundle is not on the same file system as its folder"},
      {"exchange fails", target_, package_, exchange_fails, "could not move"},
      {"privileged replacement refused", target_, package_, refused, "Failed to move the new app into place"},
      {"privileged replacement refused with a reason", target_, package_, refused_with_reason,
       "Failed to move the new app into place: update_not_newer: version 0.2.5809 is not newer than 0.3.0"},
      {"privileged replacement claimed but not done", target_, package_, claims,
       "the bundle does not hold version 0.2.5809 after the installation: the new version does not start: "
       "it answers \"pellix-studio 0.2.5808\""},
      {"the program ends before the swap", target_, package_, swapped, "update_stopped", true},
  };
  // The cases share one bundle, so each has to leave it as it found it; the checks at the end of
  // the loop make sure that the next case starts from the old bundle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // The stop is requested before install() is called, so the token is already set when the
    // installation first looks at it.
    if (c.stop) stop.request_stop();
    auto result = install_into(c.target, c.package, c.hooks, stop.get_token());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message().find(c.message), std::string::npos) << result.error().message();
    EXPECT_EQ(bundle_state(), "old");
    EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
  }
  // beside() would have shown a file that got out into the bundle's folder; this looks one folder
  // further up.
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
}

TEST_F(Install, AStagingFolderLeftByAnInterruptedInstallIsCleanedUp) {
  const auto two_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  // The time is set after the file is written, because creating "new" inside the folder would make
  // its modification time recent again, and recent folders are not cleaned up.
  auto left = [&](const std::string& name) {
    write_text(parent_ / name / "new/bin/pellix-studio", "half");
    fs::last_write_time(parent_ / name, two_minutes_ago);
  };
  // The one folder of these that has to go: it has this bundle's prefix, is old and is not locked.
  // The next belongs to a bundle of another name.
  left(".Pellix Studio.update-abc123");
  left(".Other.update-abc123");
  // One that an installation in progress holds.
  left(".Pellix Studio.update-held00");
  // The lock belongs to this open descriptor and not to the process, so the installation, which
  // opens the folder anew, finds it locked even though it runs in the same process.
  const int held = ::open((parent_ / ".Pellix Studio.update-held00").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // One just made, which its installation may not have locked yet.
  write_text(parent_ / ".Pellix Studio.update-young0/new/x", "");
  // A link in a staging folder's name, to a folder that is no staging folder.
  write_text(dir_ / "elsewhere/keep", "not ours");
  // Following the link would delete "elsewhere/keep", a file that has nothing to do with updates;
  // the link itself has to stay too.
  fs::create_directory_symlink(dir_ / "elsewhere", parent_ / ".Pellix Studio.update-link00");
  // In sorted order, as it is compared with sorted names: '.' comes before 'P', and "held00",
  // "link00", "young0" follow each other.
  std::vector<std::string> kept{".Other.update-abc123", ".Pellix Studio.update-held00",
                                ".Pellix Studio.update-link00", ".Pellix Studio.update-young0",
                                "Pellix Studio"};
  // Giving a folder to another user takes root, so this part is left out otherwise. The new name
  // belongs between "link00" and "young0", hence the second sort.
  if (::geteuid() == 0) {
    // Another user's, beside a bundle they share.
    left(".Pellix Studio.update-other0");
    ASSERT_EQ(::chown((parent_ / ".Pellix Studio.update-other0").c_str(), 65534, 65534), 0);
    kept.push_back(".Pellix Studio.update-other0");
    std::sort(kept.begin(), kept.end());
  }
  ASSERT_TRUE(install_package(package_).has_value());
  // Checked before and after closing the descriptor: the clean-up has not broken the lock, and
  // is_held() reports false once the holder lets go.
  EXPECT_TRUE(is_held(parent_ / ".Pellix Studio.update-held00"));
  ::close(held);
  EXPECT_FALSE(is_held(parent_ / ".Pellix Studio.update-held00"));
  auto names = beside();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, kept);
  EXPECT_EQ(read_text(dir_ / "elsewhere/keep"), "not ours");
}

// A package signed by a key of the test's own, as the update helper gets it.
class HelperInstall : public Install {
 protected:
  // The base class comes first, as it makes the package_ that is signed at the end. The key is
  // made without a password (-W), because a prompt would block the test.
  void SetUp() override {
    Install::SetUp();
    const std::string key = (work_ / "k").string();
    testing::run("minisign -G -W -f -p " + shell_quote(key + ".pub") + " -s " + shell_quote(key + ".key") +
                 " >/dev/null");
    public_key_ = base64_of(work_ / "k.pub");
    sign(package_);
  }

  // Signs `package` as version 0.2.5809: what the helper checks from then on.
  void sign(const std::vector<uint8_t>& package) {
    // The version stands in the trusted comment, which the signature covers. signature_ is
    // replaced at each call, so it fits the package signed last; a test with a package of its own
    // has to sign it before run_helper(), or the signature check fails first.
    testing::write_bytes(work_ / "package.tar.gz", package);
    testing::run("minisign -S -s " + shell_quote((work_ / "k.key").string()) + " -m " +
                 shell_quote((work_ / "package.tar.gz").string()) + " -t 'version:0.2.5809' >/dev/null");
    signature_ = base64_of(work_ / "package.tar.gz.minisig");
  }

  static std::string base64_of(const fs::path& path) {
    auto bytes = testing::read_bytes(path);
    return base::base64_encode(bytes);
  }

  // The helper run in this process on `bundle`, reading `package` from a file
  // of its own; `requester` as its parent unless given.
  base::Result<void> run_helper(const fs::path& bundle, const std::vector<uint8_t>& package,
                                std::optional<pid_t> requester = std::nullopt, std::stop_token stop = {},
                                InstallHooks hooks = {}) {
    // The request carries the descriptor alone, so `file` has to live until helper_install() has
    // returned.
    auto file = package_file(package);
    HelperRequest request;
    request.bundle = bundle;
    request.version = kNewVersion;
    request.signature = signature_;
    request.public_key = public_key_;
    request.package_in = file.fd();
    // The parent of the test process is alive during the run, so the helper does not take the
    // program that asked for it as gone.
    request.requester = requester.value_or(::getppid());
    request.user = ::geteuid();
    request.stop = std::move(stop);
    // These hooks are the helper's own. Those given to install() do not reach it, so an exchange
    // that is refused there works here.
    request.hooks = std::move(hooks);
    return helper_install(request);
  }

  std::string public_key_;
  std::string signature_;
};

TEST_F(HelperInstall, APermissionProblemHandsThePackageToTheHelper) {
  // The bundle's own folder may not be moved (as when it belongs to root).
  InstallHooks hooks;
  // Refuses the exchange to install() only; the helper below runs with default hooks and makes the
  // real exchange.
  hooks.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
  hooks.privileged_install = [&](const NewVersion& update, const fs::path& bundle, std::stop_token) {
    EXPECT_EQ(update.version, kNewVersion);
    // The package is read back from the file handed over and not taken from package_, which shows
    // that the helper's side receives it whole: read_at() has to give all size() bytes from offset
    // 0.
    std::vector<uint8_t> bytes(update.package.size());
    EXPECT_EQ(update.package.read_at(bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return run_helper(bundle, bytes);
  };
  auto result = install_package(package_, hooks);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(bundle_state(), "new");
  EXPECT_EQ(fs::status(bundle_).permissions(), fs::perms(0751));
  EXPECT_EQ(fs::read_symlink(bundle_ / "lib/libx.so"), "libx.so.1");
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
}

TEST_F(HelperInstall, AFailureAfterTheSwapPutsTheOldBundleBack) {
  // The new program answers once, in the staging folder, and then no more.
  const std::string ran = (work_ / "ran").string();
  // `ran` does not exist at the first run, so the program creates it and answers. At the second
  // run, after the swap, it exits with 3.
  const auto once = package_with(work_, "#!/bin/sh\nif [ -e '" + ran + "' ]; then exit 3; fi\n: > '" + ran +
                                            "'\necho 'pellix-studio 0.2.5809'\n");
  sign(once);
  auto result = run_helper(bundle_, once);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "the new version does not start: exit status 3; the old bundle was put back");
  // Shows that the program did run and answer once. Without this, a failure at the start check in
  // the staging folder could be mistaken for the one after the swap.
  EXPECT_TRUE(fs::exists(ran));
  EXPECT_EQ(bundle_state(), "old");
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
}

TEST_F(HelperInstall, AHelperThatEndsAfterItsSwapHasStillInstalledTheUpdate) {
  // As when the helper is killed once the new bundle is in place, before it
  // could answer.
  InstallHooks hooks;
  hooks.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
  // Carries the whole installation out and then reports a failure. This is the opposite of a
  // helper that claims a success: in both cases the bundle's content decides, not the answer.
  hooks.privileged_install = [&](const NewVersion& update, const fs::path& bundle,
                                 std::stop_token) -> base::Result<void> {
    std::vector<uint8_t> bytes(update.package.size());
    EXPECT_EQ(update.package.read_at(bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(run_helper(bundle, bytes).has_value());
    return base::fail("update_elevation_failed: the helper was ended by signal 9");
  };
  auto result = install_package(package_, hooks);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(bundle_state(), "new");
}

// Whether `pid` is a process that has not ended (a zombie has).
bool running(pid_t pid) {
  // In "1234 (a) b) S 1 ..." the name itself may contain ')', so the last one is searched for; the
  // state is two characters after it. A text without ')', as when the process is gone, counts as
  // not running.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

TEST_F(HelperInstall, AStopEndsItAtEachCheckAtOnceAndChangesNothing) {
  // Each check's program writes its process ID, then never answers.
  const std::string pid_file = (work_ / "pid").string();
  // `exec` makes sleep take over the shell's process, so the ID written before it is the ID of the
  // process that hangs, and the test can see whether that one was killed.
  const std::string hangs = "echo $$ > '" + pid_file + "'\nexec sleep 60\n";
  const std::string ran = (work_ / "ran").string();
  struct Case {
    const char* name;
    std::string installed_program;
    std::string new_program;
    std::string message;
  };
  // The three checks come in this order inside one helper run. The first two are before the swap,
  // so nothing has to be undone; the third is after it, and its message says that the old bundle
  // was put back.
  const Case cases[] = {
      {"the installed version's check", "#!/bin/sh\n" + hangs, kNewProgram, "update_stopped"},
      {"the new version's start check", kOldProgram, "#!/bin/sh\n" + hangs, "update_stopped"},
      // Answers in the staging folder, then hangs at the bundle's path.
      {"the check after the swap", kOldProgram,
       "#!/bin/sh\nif [ -e '" + ran + "' ]; then " + hangs + "fi\n: > '" + ran +
           "'\necho 'pellix-studio 0.2.5809'\n",
       "update_stopped; the old bundle was put back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are left by the case before. An old process ID would trigger the stop at once,
    // and an old `ran` would make the third program hang in the staging folder.
    fs::remove(pid_file);
    fs::remove(ran);
    write_text(bundle_ / "bin/pellix-studio", c.installed_program);
    const auto package = package_with(work_, c.new_program);
    // Each case has a package of its own, and the helper checks the signature before it comes to
    // the new program.
    sign(package);
    std::stop_source stop;
    std::chrono::steady_clock::time_point asked{};
    std::jthread program_lets_go([&] {
      // The shell creates the file before echo has written to it, so the file being there is not
      // enough: it also has to have content.
      while (!fs::exists(pid_file) || read_text(pid_file).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      asked = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    auto result = run_helper(bundle_, package, std::nullopt, stop.get_token());
    // After the join `asked` is written and may be read here without a race.
    program_lets_go.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    // The check's program was killed with it (its end follows the signal by a moment).
    const auto check = static_cast<pid_t>(std::stol(read_text(pid_file)));
    // The helper may return before the kernel has finished with the killed process, so up to two
    // seconds are given; a zombie already counts as ended.
    const auto killed = std::chrono::steady_clock::now();
    while (running(check) && std::chrono::steady_clock::now() - killed < std::chrono::seconds(2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(running(check));
    // bundle_state() would say "broken" in the first case, whose installed program is not
    // kOldProgram, so the tree and the program are compared with what the case installed.
    EXPECT_EQ(tree(bundle_), kOldTree);
    EXPECT_EQ(read_text(bundle_ / "bin/pellix-studio"), c.installed_program);
    EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
  }
}

TEST_F(HelperInstall, AStopWhileWritingToDiskEndsItAtOnce) {
  // The write to disk is held up (as a sync of a large tree on a slow disk
  // is, beyond any interruption); the program lets go meanwhile.
  struct Case {
    const char* name;
    std::string held_sync;
    std::string message;
  };
  const Case cases[] = {
      {"the new tree, before the swap", "tree", "update_stopped"},
      {"the swap", "bundle's folder", "update_stopped; the old bundle was put back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    std::chrono::steady_clock::time_point asked{};
    std::jthread program_lets_go;
    // The folder may be written to disk a second time when the old bundle is put back. Only the
    // first held-up call starts the thread, so `asked` keeps the time of the one stop.
    bool held = false;
    auto held_up = [&](const fs::path& folder, std::stop_token token) {
      if (!held) {
        held = true;
        program_lets_go = std::jthread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          asked = std::chrono::steady_clock::now();
          stop.request_stop();
        });
      }
      // The same call_apart() as the real writes use, with a call that sleeps for ten seconds.
      // Ending within three seconds of the stop is possible only if the helper does not wait for
      // that child.
      return call_apart(folder, held_write, std::move(token));
    };
    InstallHooks hooks;
    hooks.sync_file_system = [&](const fs::path& folder, std::stop_token token) {
      return c.held_sync == "tree" ? held_up(folder, token) : sync_file_system(folder, token);
    };
    hooks.sync_folder = [&](const fs::path& folder, std::stop_token token) {
      return c.held_sync == "bundle's folder" ? held_up(folder, token) : sync_folder(folder, token);
    };
    auto result = run_helper(bundle_, package_, std::nullopt, stop.get_token(), hooks);
    const auto ended = std::chrono::steady_clock::now();
    program_lets_go.join();
    ASSERT_TRUE(held);
    // Long before the held-up write ends by itself.
    EXPECT_LT(ended - asked, std::chrono::seconds(3));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(bundle_state(), "old");
    EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
  }
}

TEST_F(HelperInstall, ItsMessagesNameRealPaths) {
  // A package that holds a folder and then a file of the same name: unpacking
  // fails, naming the path it could not replace, in the helper's staging
  // folder beside the bundle.
  nlohmann::json entries = nlohmann::json::array({
      {{"name", "top"}, {"type", "dir"}},
      {{"name", "top/share/pellix-studio/bundle"}, {"data", ""}},
      {{"name", "top/bin"}, {"type", "dir"}},
      {{"name", "top/bin"}, {"data", "a file"}},
  });
  const auto blocked = make_tar(work_, entries.dump());
  sign(blocked);
  auto result = run_helper(bundle_, blocked);
  ASSERT_FALSE(result.has_value());
  const std::string& message = result.error().message();
  EXPECT_NE(message.find(parent_.string() + "/.Pellix Studio.update-"), std::string::npos) << message;
  // A path under /proc/ would lead through a descriptor of the helper and mean nothing to a reader
  // once the helper has ended.
  EXPECT_EQ(message.find("/proc/"), std::string::npos) << message;
  EXPECT_EQ(bundle_state(), "old");
}

TEST_F(HelperInstall, RefusesAnOlderReleaseAndABundleOthersMayChange) {
  // Returns the change instead of making it, so that it is applied in the loop, just before the
  // case's own helper run.
  auto answering = [this](const std::string& version) {
    return [this, version] {
      write_text(bundle_ / "bin/pellix-studio", "#!/bin/sh\necho 'pellix-studio " + version + "'\n");
    };
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  };
  // Versions are compared part by part from the left: 0.3.0 is newer than 0.2.5809, since 3
  // against 2 decides before 5809 is looked at. An equal version is refused as well.
  std::vector<Case> cases{
      {"the same version installed", answering(kNewVersion),
       "update_not_newer: version 0.2.5809 is not newer than the installed 0.2.5809"},
      {"a newer version installed", answering("0.3.0"),
       "update_not_newer: version 0.2.5809 is not newer than the installed 0.3.0"},
      {"an installed program that says no version", answering("unknown"),
       "update_installed_version_unknown: "},
      {"a bundle its group may change", [this] { fs::permissions(bundle_, fs::perms(0775)); },
       "update_bundle_folder_shared: others may change " + bundle_.string()},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a bundle that belongs to a user",
                     [this] { ASSERT_EQ(::chown(bundle_.c_str(), 65534, 65534), 0); },
                     "update_bundle_folder_shared: others may change " + bundle_.string()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Read after the change, since the refusal has to leave the program as the case set it and not
    // as SetUp() did.
    const std::string program = read_text(bundle_ / "bin/pellix-studio");
    auto result = run_helper(bundle_, package_);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    EXPECT_EQ(tree(bundle_), kOldTree);
    EXPECT_EQ(read_text(bundle_ / "bin/pellix-studio"), program);
    EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
    // As it was, for the next case.
    write_text(bundle_ / "bin/pellix-studio", kOldProgram);
    // Mode and owner are put back after every case; otherwise the next one would be refused for a
    // shared folder and not for its own reason.
    fs::permissions(bundle_, fs::perms(0755));
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(bundle_.c_str(), 0, 0), 0);
    }
  }
  // Installed over the older version as it was, the package goes in.
  ASSERT_TRUE(run_helper(bundle_, package_).has_value());
  EXPECT_EQ(bundle_state(), "new");
}

TEST_F(HelperInstall, TrustsNothingTheCallerCouldChange) {
  // The link leads to the folder of the real bundle, so a refusal can have no other cause than the
  // link in the path.
  fs::create_directory_symlink(parent_, dir_ / "link");
  // A complete bundle, marker included, reached through the link "Linked": it is refused for being
  // a link and not for missing files.
  write_text(dir_ / "elsewhere/Pellix Studio/bin/pellix-studio", kOldProgram);
  write_text(dir_ / "elsewhere/Pellix Studio" / kLinuxBundleMarker, "");
  fs::create_directory_symlink(dir_ / "elsewhere/Pellix Studio", parent_ / "Linked");
  std::vector<uint8_t> changed = package_;
  // Flips one bit in the middle. The length stays the same, so the change shows in the content
  // alone.
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char* name;
    fs::path bundle;
    std::vector<uint8_t> package;
    std::optional<pid_t> requester;
    std::string message;  // the start of the message
  };
  // A relative path and one with ".." are refused although the second leads to the real bundle.
  // Process 1 as the requester plays a program that has ended: it is what commonly adopts a
  // process whose parent is gone.
  const Case cases[] = {
      {"a path through a link", dir_ / "link/Pellix Studio", package_, std::nullopt,
       "could not open " + (dir_ / "link").string() + ": "},
      {"a bundle that is a link", parent_ / "Linked", package_, std::nullopt, "update_not_in_bundle"},
      {"a relative path", "Applications/Pellix Studio", package_, std::nullopt, "update_not_in_bundle"},
      {"a path that climbs", parent_ / "../Applications/Pellix Studio", package_, std::nullopt,
       "update_not_in_bundle"},
      {"other bytes than were signed", bundle_, changed, std::nullopt, "The signature verification failed"},
      {"a program that asked and is gone", bundle_, package_, 1, "update_stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_helper(c.bundle, c.package, c.requester);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    EXPECT_EQ(bundle_state(), "old");
    EXPECT_EQ(read_text(dir_ / "elsewhere/Pellix Studio/bin/pellix-studio"), kOldProgram);
  }
  // A folder others may write to: they could rename what the helper works on.
  fs::permissions(parent_, fs::perms(0777));
  auto shared = run_helper(bundle_, package_);
  // Restored before the assertion, which would leave the function on failure with the folder still
  // open to everyone.
  fs::permissions(parent_, fs::perms(0755));
  ASSERT_FALSE(shared.has_value());
  EXPECT_TRUE(shared.error().message().starts_with("update_bundle_folder_shared"))
      << shared.error().message();
  EXPECT_EQ(bundle_state(), "old");
  auto names = beside();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Linked", "Pellix Studio"}));
}

// Runs `body` in a child process that may not write to the bundle's folder
// (as user "nobody" when the tests run as root); the child's exit status is
// 0 when `body` returns true.
bool in_child_without_write_access(const fs::path& dir, const fs::path& parent,
                                   const std::function<bool()>& body) {
  // Permission bits do not hold root back, so as root the child has to become another user;
  // otherwise taking the write permission from the folder is enough.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Adds the permission to pass through for group and others, without reading: the child's new
    // user has to reach the bundle by its path below the temporary folder.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  } else {
    fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // The child gets a copy of the test's objects. It ends with _exit(), which runs no destructors,
  // so the temporary folders those objects stand for are left to the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: after setuid() the process is no longer root and may not change it.
    // Failing here gives status 2, so the body is not run with root's rights.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Needed before the parent looks at the bundle again and before the temporary folder is removed,
  // as neither its entries could be deleted otherwise.
  if (!root) fs::permissions(parent, fs::perms::owner_all);
  // A child that was ended by a signal has no exit status and counts as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Install, AFolderTheUserMayNotWriteHandsThePackageOver) {
  // The package is downloaded into the temporary folder and given, as it is,
  // to the privileged installation; nothing is unpacked on this side.
  EXPECT_TRUE(in_child_without_write_access(dir_.path(), parent_, [&] {
    // This runs in the child, where a failed EXPECT_* would not reach the parent's test result.
    // The findings are therefore gathered in booleans and returned through the exit status.
    const bool in_temp = package_folder(target_) == fs::temp_directory_path();
    bool handed_package = false;
    InstallHooks hooks;
    hooks.privileged_install = [&](const NewVersion& update, const fs::path& bundle,
                                   std::stop_token) -> base::Result<void> {
      std::vector<uint8_t> bytes(update.package.size());
      update.package.read_at(bytes.data(), bytes.size(), 0);
      // Both the path and the bytes have to match. The hook then refuses, so the bundle stays old
      // and the error's text can be checked too.
      handed_package = bundle == bundle_ && bytes == package_;
      return base::fail("update_elevation_refused");
    };
    auto file = PackageFile::create(fs::temp_directory_path());
    if (!file || !file->append(package_)) return false;
    auto result = install(target_, NewVersion{*file, kNewVersion, "s"}, {}, hooks);
    return in_temp && handed_package && !result &&
           result.error().message() == "Failed to move the new app into place";
  }));
  // The parent process may write to the folder, so the same target now gives the bundle's own
  // folder: there the download is on the file system it will be installed on.
  EXPECT_EQ(package_folder(target_), parent_);
  EXPECT_EQ(bundle_state(), "old");
  EXPECT_EQ(beside(), std::vector<std::string>{"Pellix Studio"});
}

TEST(FsErrors, OnlyAPermissionProblemAsksForAnAdministrator) {
  struct Case {
    int error;
    FsFault fault;
    std::string description;
  };
  // Permission faults are the ones worth a prompt. EROFS also means "may not write", but an
  // administrator meets the same read-only file system, so it has a class of its own.
  const Case cases[] = {
      {EACCES, FsFault::permission, std::strerror(EACCES)},
      {EPERM, FsFault::permission, std::strerror(EPERM)},
      {EROFS, FsFault::read_only, "the file system is read-only"},
      {ENOSPC, FsFault::full, std::string("the file system is full (") + std::strerror(ENOSPC) + ")"},
      {EDQUOT, FsFault::full, std::string("the file system is full (") + std::strerror(EDQUOT) + ")"},
      {EXDEV, FsFault::cross_device, "the bundle is not on the same file system as its folder"},
      {EIO, FsFault::other, std::strerror(EIO)},
      {ENOENT, FsFault::other, std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(classify_fs_error(c.error), c.fault);
    EXPECT_EQ(describe_fs_error(c.error), c.description);
  }
}

TEST(CheckProgramAnswer, RunsTheProgramAloneAndBounded) {
  TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms(0755));
    return path;
  };
  using std::chrono::milliseconds;
  // Its environment is PATH and HOME, nothing of the session.
  std::string expected = std::string("PATH=") + std::getenv("PATH");
  if (const char* home = std::getenv("HOME")) expected += std::string("\nHOME=") + home;
  auto env = check_program_answer("/usr/bin/env", {}, expected, milliseconds(5000));
  EXPECT_TRUE(env.has_value()) << env.error().message();
  // Its arguments go to it as they are.
  EXPECT_TRUE(check_program_answer(script("args", "echo \"$#:$1\"\n"), {"--version"}, "1:--version",
                                   milliseconds(5000))
                  .has_value());

  // A program that hangs, or leaves something behind that holds on to its
  // output, is stopped at the limit or when it ends; nothing it started lives on.
  const fs::path pid_file = dir / "left.pid";
  // Covers the two programs below: 500 ms for the one that hangs and a moment for the other,
  // against 30 seconds if either sleep were waited for.
  const auto started = std::chrono::steady_clock::now();
  auto hangs = check_program_answer(script("hangs", "sleep 30\n"), {}, "x", milliseconds(500));
  ASSERT_FALSE(hangs.has_value());
  EXPECT_EQ(hangs.error().message(), "the new version does not start: no answer within 500 ms");
  // The sleep in the background inherits the program's output, so reading up to end of file would
  // take 30 seconds. The answer has to be accepted once the program itself has ended.
  auto leaves = check_program_answer(
      script("leaves", "sleep 30 &\necho $! > '" + pid_file.string() + "'\necho 'pellix-studio 1'\n"), {},
      "pellix-studio 1", milliseconds(5000));
  EXPECT_TRUE(leaves.has_value()) << leaves.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const pid_t left = static_cast<pid_t>(std::stol(read_text(pid_file)));
  // Killed; gone once its parent's parent (init, or a reaper) collects it.
  for (int i = 0; i < 200 && ::kill(left, 0) == 0; ++i) {
    // kill() with signal 0 also succeeds for a zombie, so the state is read as well. The loop
    // waits two seconds at most (200 times 10 ms).
    std::string state = read_text("/proc/" + std::to_string(left) + "/stat");
    if (state.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string stat = read_text("/proc/" + std::to_string(left) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;

  auto missing = check_program_answer(dir / "missing", {}, "x", milliseconds(500));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            std::string("the new version does not start: ") + std::strerror(ENOENT));
}

TEST(RunElevated, PassesEveryArgumentLiterally) {
  TempDir dir;
  const fs::path out = dir / "argv.txt";
  const fs::path elevator = dir / "elevator";
  // Writes its arguments one to a line. printf with '%s\n' leaves backslashes alone, where echo in
  // some shells would change "a\\b c" before it could be compared.
  write_text(elevator, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                           shell_quote(out.string()) + "\n");
  fs::permissions(elevator, fs::perms(0755));
  // Quotes, a command substitution in both spellings, a separator, a glob and a backslash: a shell
  // anywhere on the way would split, expand or run some of them.
  const std::vector<std::string> args = {(dir / "it's a \"bundle\"/x").string(),
                                         (dir / "$(touch pwned) `touch pwned2`; rm -rf *").string(),
                                         "a\\b c"};
  ASSERT_TRUE(run_elevated(elevator, args).has_value());
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(read_text(out), expected);
  // Had a shell run the substitutions, the files would have appeared in its current folder, hence
  // the look there as well as in the temporary one.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));

  // 126 is the status pkexec gives when the prompt is dismissed; a program that is not there is
  // reported differently, as unavailable.
  write_text(elevator, "#!/bin/sh\nexit 126\n");
  EXPECT_EQ(run_elevated(elevator, args).error().message(), "update_elevation_refused");
  EXPECT_EQ(run_elevated(dir / "missing", args).error().message(), "update_elevation_unavailable");
}

TEST(RunElevated, GivesThePackageAsInputAndEndsWhenStopped) {
  TempDir dir;
  const fs::path out = dir / "input";
  const fs::path elevator = dir / "elevator";
  const fs::path pid_file = dir / "pid";
  // cat ends at the end of the package, and the script then sleeps for a minute, so run_elevated()
  // can return early only through the stop.
  write_text(elevator, "#!/bin/sh\necho $$ > " + shell_quote(pid_file.string()) + "\ncat > " +
                           shell_quote(out.string()) + "\nexec sleep 60\n");
  fs::permissions(elevator, fs::perms(0755));
  auto file = PackageFile::create(dir.path());
  ASSERT_TRUE(file && file->append(std::vector<uint8_t>{'p', 'k', 'g'}));
  std::stop_source stop;
  // Stops once the package has arrived whole, so the input is tested too. After 500 tries of 20 ms
  // it stops regardless, and a package that does not arrive fails the test without hanging it.
  std::thread quit([&] {
    for (int i = 0; i < 500 && read_text(out) != "pkg"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = run_elevated(elevator, {}, file->fd(), stop.get_token());
  quit.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "update_stopped");
  // The prompt's process has ended (and been collected).
  EXPECT_NE(::kill(static_cast<pid_t>(std::stol(read_text(pid_file))), 0), 0);
}

TEST(RunElevated, AFailureCarriesTheHelpersReasonAndAFailedWaitIsNoSuccess) {
  TempDir dir;
  const fs::path elevator = dir / "elevator";
  auto with_body = [&](const std::string& body) {
    write_text(elevator, "#!/bin/sh\n" + body);
    fs::permissions(elevator, fs::perms(0755));
  };
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // Of the first helper's two lines, the one starting with "update_helper_failed: " is used: the
  // prefix is dropped and the rest follows "update_elevation_refused: ". The other line is
  // pkexec's own, and without a helper's line there is no reason to add.
  const Case cases[] = {
      {"the helper's reason",
       "echo 'pkexec: starting' >&2\necho 'update_helper_failed: update_not_newer: no' >&2\nexit 1\n",
       "update_elevation_refused: update_not_newer: no"},
      {"a dismissed prompt", "echo 'Error executing command as another user' >&2\nexit 126\n",
       "update_elevation_refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_body(c.body);
    auto result = run_elevated(elevator, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Children collected by the system, the exit status is unknown: a failure.
  with_body("sleep 0.2\nexit 0\n");
  // The same script succeeds under normal handling, so the failure below comes from the signal
  // setting alone.
  ASSERT_TRUE(run_elevated(elevator, {}).has_value());
  struct sigaction ignore {};
  struct sigaction previous {};
  // With SIGCHLD ignored the kernel discards ended children, and waiting for one fails with
  // ECHILD. The handling belongs to the whole process, so the former one is restored right after
  // the call.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto unknown = run_elevated(elevator, {});
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(
      unknown.error().message().starts_with("update_elevation_refused: could not wait for the helper: "))
      << unknown.error().message();
}

TEST(RunElevated, AStopEndsAHelperThatIgnoresSignals) {
  // As the real helper, once root, is out of reach of this program's signals,
  // the stand-in ignores SIGTERM; it ends once its standard output is closed,
  // saying so before the SIGKILL a second later could have ended it.
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  const fs::path ended = dir / "ended";
  const fs::path elevator = dir / "elevator";
  // Descriptor 1 is polled for no events, which still reports an error or a hang-up: that is how
  // the closed output is noticed. The paths go in as JSON strings, whose quoting Python reads too.
  // SIGTERM is ignored before the ID is written, so the stop, which waits for the ID, cannot come
  // too early.
  write_text(elevator,
             "#!/usr/bin/python3\n"
             "import os, select, signal, sys\n"
             "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
             "open(" +
                 nlohmann::json(pid_file.string()).dump() +
                 ", 'w').write(str(os.getpid()))\n"
                 "p = select.poll()\n"
                 "p.register(1, 0)\n"
                 "while not p.poll():\n"
                 "    pass\n"
                 "open(" +
                 nlohmann::json(ended.string()).dump() + ", 'w').write('stdout closed')\n");
  fs::permissions(elevator, fs::perms(0755));
  std::stop_source stop;
  std::thread quit([&] {
    for (int i = 0; i < 500 && read_text(pid_file).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop.request_stop();
  });
  // -1 stands for no package: this helper is given nothing to read.
  auto result = run_elevated(elevator, {}, -1, stop.get_token());
  quit.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "update_stopped");
  // This text is written after the poll has ended, so it shows that the closed output ended the
  // helper and not SIGKILL.
  EXPECT_EQ(read_text(ended), "stdout closed");
  // Ended and collected: no process, not even a zombie, is left.
  const pid_t helper = static_cast<pid_t>(std::stol(read_text(pid_file)));
  // Up to two seconds (100 times 20 ms). Signal 0 still succeeds for a zombie, so a failing kill()
  // means that the process has also been collected.
  for (int i = 0; i < 100 && ::kill(helper, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::kill(helper, 0), 0);
}

TEST(PrivilegedInstall, RunsTheBundlesOwnHelper) {
  // Without the system's pkexec, or with a helper that is not there, the
  // installation fails and nothing changes.
  TempDir dir;
  // The folder has the marker and nothing else, so there is no helper program in it to run.
  write_text(dir / "b/share/pellix-studio/bundle", "");
  PackageFile none;
  auto result = privileged_install(NewVersion{none, "1.0.0", "s"}, dir / "b", {});
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(fs::exists(dir / "b/share/pellix-studio/bundle"));
}

}  // namespace
}  // namespace update
