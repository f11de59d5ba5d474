/*
 * Exercises the path a download takes, from choosing its name to landing in the download folder,
 * against real files in a temporary folder. The naming tests feed tables of inputs to pure
 * functions; the others share a fixture whose folder is rebuilt around each test. A file is first
 * written into a staging folder inside the target folder, then delivered under the first free
 * name, and the staging folder is removed afterwards. The handler tests drive that same sequence
 * through events: a request has to be handled first, because the finishing event reuses the
 * destination and note it leaves behind.
 */
#include "cloud/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Leading dots are stripped and both kinds of slash become underscores, so "./..\x" gives "_.._x":
// the first dot goes, while the later two stay because they no longer lead. A suggestion that
// cleans down to nothing, such as "..", yields "download" and not the URL's "x"; only an empty or
// non-UTF-8 suggestion turns to the URL.
TEST(DownloadName, CleansTheSuggestionOrFallsBackToTheUrl) {
  struct Case {
    const char* suggested;
    const char* url;
    const char* expected;
  };
  // The URL's segment is not decoded before cleaning, so "%2E%2Eenv" keeps its encoded dots while
  // ".profile" loses its real one. A backslash in an https URL separates path segments, which is
  // why "a\b.txt" ends as "b.txt" here but a suggestion with a backslash keeps both halves.
  const Case cases[] = {
      {"Quarterly report.pdf", "https://cloud.example/files/42", "Quarterly report.pdf"},
      {".env", "https://cloud.example/x", "env"},
      {"..", "https://cloud.example/x", "download"},
      {"...", "https://cloud.example/x", "download"},
      {"a/b\\c.txt", "https://cloud.example/x", "a_b_c.txt"},
      {"./..\\x", "https://cloud.example/x", "_.._x"},
      {".a.b", "https://cloud.example/x", "a.b"},
      {"caf\xC3\xA9.csv", "https://cloud.example/x", "caf\xC3\xA9.csv"},
      // No usable suggestion: the URL's last segment, as encoded.
      {"", "https://cloud.example/api/export", "export"},
      {"", "https://cloud.example/api/export?format=csv#top", "export"},
      {"", "https://cloud.example/api/a%20b.txt", "a%20b.txt"},
      {"", "https://cloud.example/api/%2E%2Eenv", "%2E%2Eenv"},
      {"", "https://cloud.example/api/.profile", "profile"},
      {"", "https://cloud.example/a\\b.txt", "b.txt"},
      {"bad\xFF", "https://cloud.example/api/export", "export"},
      // Nothing to go on: the fallback.
      {"", "https://cloud.example/api/", "download"},
      {"", "https://cloud.example", "download"},
      {"", "data:text/plain,hello", "download"},
      {"", "blob:https://cloud.example/7d1c6c3e-4b5a-4d2e-9c1f-0a2b3c4d5e6f", "download"},
      {"", "not a url", "download"},
      {"", "https://cloud.example/api/...", "download"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::download_name(c.suggested, c.url), c.expected) << c.suggested << " " << c.url;
  }
}

// Number 1 stands for the plain name, so counting visibly starts at " (2)". Only the last dot
// matters: "archive.tar.gz" becomes "archive.tar (2).gz", and in "notes." the number goes before
// the closing dot. A name without a dot gets the number at its end.
TEST(NumberedName, PutsTheNumberBeforeTheLastDot) {
  struct Case {
    const char* name;
    int n;
    const char* expected;
  };
  const Case cases[] = {
      {"report.pdf", 1, "report.pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"report.pdf", 3, "report (3).pdf"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 2, "README (2)"},
      {"notes.", 2, "notes (2)."},
      {"Quarterly report.pdf", 12, "Quarterly report (12).pdf"},
      {"a.b", 2147483647, "a (2147483647).b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud::numbered_name(c.name, c.n), c.expected) << c.name << " " << c.n;
}

TEST(NumberedName, ShortensANameTooLongForTheFileSystemKeepingNumberAndExtension) {
  const std::string stem(300, 'r');
  const std::string long_pdf = stem + ".pdf";
  // The default limit is 255 bytes for the whole name: 255 less 4 for ".pdf" leaves 251 for the
  // stem, and " (2)" takes 4 more, leaving 247.
  EXPECT_EQ(cloud::numbered_name(long_pdf, 1), std::string(251, 'r') + ".pdf");
  EXPECT_EQ(cloud::numbered_name(long_pdf, 2), std::string(247, 'r') + " (2).pdf");
  // The third argument replaces the limit: 10 less 4 for ".pdf" leaves six letters.
  EXPECT_EQ(cloud::numbered_name(long_pdf, 1, 10), "rrrrrr.pdf");
  // Cut on a character boundary: "é" is two bytes and is not split.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
  const std::string shortened = cloud::numbered_name(accented + ".txt", 1);
  // The stem has 400 bytes and room for 251, but byte 251 would be the first half of a character,
  // so the cut falls at 250 and the result is 254 bytes long.
  EXPECT_EQ(shortened, accented.substr(0, 250) + ".txt");
  // With " (3)" the room is 247 bytes, again odd, so 246 are kept: 246 + 4 + 4 = 254.
  EXPECT_EQ(cloud::numbered_name(accented + ".txt", 3).size(), 254u);
  // An extension that leaves no room: the name is cut as a whole.
  const std::string huge_extension = "a." + std::string(300, 'x');
  EXPECT_EQ(cloud::numbered_name(huge_extension, 1), ("a." + std::string(253, 'x')));
  // Here the number goes to the very end, since the cut name is no longer split at its dot: 2 +
  // 249 + 4 = 255.
  EXPECT_EQ(cloud::numbered_name(huge_extension, 2), ("a." + std::string(249, 'x')) + " (2)");
  // Names that fit are left alone.
  EXPECT_EQ(cloud::numbered_name(std::string(255, 'n'), 1), std::string(255, 'n'));
}

// Gives each test a folder of its own, present and empty at the start and deleted at the end.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running at the same time out of each
    // other's folders.
    folder_ = fs::temp_directory_path() / ("pellix-downloads-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so that no name is taken
    // before the test starts.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // The default content "keep" is a marker: reading it back later shows that the file was not
  // overwritten. The temporary stream closes at the end of the statement, so the content is on
  // disk on return.
  void occupy(const fs::path& name, const char* content = "keep") {
    std::ofstream(folder_ / name) << content;
  }
  // A file that cannot be opened reads as an empty string, so a comparison with expected content
  // fails instead of throwing.
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A finished file of the web view, as it would be in a staging folder.
  fs::path staged(const char* content) {
    auto staging = cloud::make_staging(folder_);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a path.
    EXPECT_TRUE(staging.has_value());
    std::ofstream(*staging / "file") << content;
    return *staging / "file";
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted to make results
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

TEST_F(Downloads, DeliversUnderTheFirstFreeNameAndReplacesNothing) {
  occupy("Quarterly report.pdf");
  occupy("README");
  occupy("README (2)");
  // A directory takes a name just as a file does, hence "export (2)" below.
  fs::create_directory(folder_ / "export");
  // The link's target does not exist, so an existence check that follows links would call this
  // name free; delivery must still treat it as taken.
  fs::create_symlink(folder_ / "nowhere", folder_ / "dangling.txt");
  occupy("notes.");
  const std::pair<const char*, const char*> cases[] = {
      {"Quarterly report.pdf", "Quarterly report (2).pdf"},
      {"README", "README (3)"},
      {"export", "export (2)"},
      {"dangling.txt", "dangling (2).txt"},
      {"notes.", "notes (2)."},
      {"fresh.txt", "fresh.txt"},
  };
  for (const auto& [name, expected] : cases) {
    // Each file contains its own requested name, so reading the delivered path proves that this
    // very file arrived there.
    const fs::path file = staged(name);
    auto delivered = cloud::deliver(file, folder_, name);
    ASSERT_TRUE(delivered.has_value()) << name << ": " << delivered.error().message();
    EXPECT_EQ(*delivered, folder_ / expected);
    EXPECT_EQ(read(*delivered), name);
    cloud::remove_staging(file.parent_path());
  }
  EXPECT_EQ(read(folder_ / "Quarterly report.pdf"), "keep");
  EXPECT_EQ(read(folder_ / "README"), "keep");
  EXPECT_TRUE(fs::is_directory(folder_ / "export"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "dangling.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));  // the dangling link was not followed
}

TEST_F(Downloads, ConcurrentDeliveriesOfOneNameNeverShareAPath) {
  constexpr int kThreads = 8;
  std::vector<fs::path> files;
  for (int i = 0; i < kThreads; ++i) files.push_back(staged(std::to_string(i).c_str()));
  // Sized before the threads start, so each one writes only its own element and the vector never
  // reallocates under them.
  std::vector<fs::path> chosen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. A failed delivery
    // becomes an empty path, which then fails the content check.
    threads.emplace_back(
        [&, i] { chosen[i] = cloud::deliver(files[i], folder_, "same.txt").value_or(fs::path()); });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(read(chosen[i]), std::to_string(i));
  const std::set<fs::path> distinct(chosen.begin(), chosen.end());
  // Eight deliveries must fill "same.txt" and "same (2).txt" to "same (8).txt" without a gap, so a
  // lost race moves on to the next number only.
  for (int n = 1; n <= kThreads; ++n) {
    EXPECT_TRUE(distinct.contains(folder_ / cloud::numbered_name("same.txt", n))) << n;
  }
}

TEST_F(Downloads, ALinkLeftInTheStagingFolderIsNotDelivered) {
  occupy("target", "user's");
  auto staging = cloud::make_staging(folder_);
  ASSERT_TRUE(staging.has_value());
  fs::create_symlink(folder_ / "target", *staging / "file");
  auto delivered = cloud::deliver(*staging / "file", folder_, "x.txt");
  ASSERT_FALSE(delivered.has_value());
  EXPECT_EQ(delivered.error().message(), "download_not_a_file");
  // The link's target exists, so this would also catch the link itself having been moved to the
  // new name.
  EXPECT_FALSE(fs::exists(folder_ / "x.txt"));
}

TEST_F(Downloads, MakesAMissingFolderWithItsParents) {
  const fs::path missing = folder_ / "home" / "Downloads";
  ::umask(022);
  ASSERT_TRUE(cloud::make_folder(missing).has_value());
  EXPECT_TRUE(fs::is_directory(missing));
  // 0755 is what mode 0777 leaves under a umask of 022, which is set above so that the result does
  // not depend on the environment.
  EXPECT_EQ(fs::status(missing).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_TRUE(cloud::make_folder(missing).has_value());  // already there: fine
  occupy("plain");
  auto over_a_file = cloud::make_folder(folder_ / "plain" / "Downloads");
  ASSERT_FALSE(over_a_file.has_value());
  EXPECT_EQ(over_a_file.error().message(), "Not a directory");
}

// The handler as the web view drives it: the destination is a staging folder
// of its own, the finished file lands under its name, a failure leaves nothing.
TEST_F(Downloads, TheHandlerStagesDeliversAndCleansUp) {
  const fs::path downloads = folder_ / "Downloads";
  cloud::StagingLocks locks;
  shell::DownloadEvent requested;
  requested.url = "https://cloud.example/files/1";
  // On a request the destination is only a suggested name; the handler replaces it with a path
  // inside a new staging folder.
  requested.destination = downloads / ".env";
  ASSERT_TRUE(cloud::window::handle_download(downloads, requested, locks));
  const fs::path staging = requested.destination.parent_path();
  EXPECT_EQ(staging.parent_path(), downloads);
  EXPECT_TRUE(fs::is_directory(staging));
  // Only the owner may enter the staging folder, whatever the umask.
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ofstream(requested.destination) << "secret";

  shell::DownloadEvent finished;
  finished.kind = shell::DownloadEvent::Kind::finished;
  finished.success = true;
  // Destination and note are taken from the request after the handler has changed it, not from the
  // original suggestion.
  finished.destination = requested.destination;
  finished.note = requested.note;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(cloud::window::handle_download(downloads, finished, locks));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read(downloads / "env"), "secret");
  EXPECT_FALSE(fs::exists(staging));

  // A failed one: what the web view wrote goes, and the reason is reported.
  shell::DownloadEvent again = requested;
  again.destination = downloads / "report.pdf";
  ASSERT_TRUE(cloud::window::handle_download(downloads, again, locks));
  // The partial data lies beside the destination under a longer name, so removing just the
  // destination would leave it behind.
  std::ofstream(again.destination.string() + ".wkdownload") << "part";
  shell::DownloadEvent failed;
  // The success flag stays at its default, which the handler takes as failure.
  failed.kind = shell::DownloadEvent::Kind::finished;
  failed.destination = again.destination;
  failed.note = again.note;
  failed.error = "Download was cancelled";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(cloud::window::handle_download(downloads, failed, locks));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "download_failed: Download was cancelled\n");
  EXPECT_FALSE(fs::exists(again.destination.parent_path()));
  EXPECT_EQ(fs::path(entries().front()), fs::path("Downloads"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(downloads))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"env"});
}

TEST_F(Downloads, TheHandlerRefusesADownloadItHasNowhereToPut) {
  occupy("Downloads");  // a file where the folder should be
  shell::DownloadEvent requested;
  requested.url = "https://cloud.example/files/1";
  requested.destination = folder_ / "Downloads" / "a.txt";
  ::testing::internal::CaptureStderr();
  cloud::StagingLocks locks;
  EXPECT_FALSE(cloud::window::handle_download(folder_ / "Downloads", requested, locks));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "download_failed: Not a directory\n");
  EXPECT_EQ(read(folder_ / "Downloads"), "keep");
}

TEST_F(Downloads, AtStartOnlyStagingNoRunningDownloadHoldsGoes) {
  const fs::path downloads = folder_ / "Downloads";
  auto staging = [&](const std::string& name, const std::vector<std::string>& files, bool old) {
    const fs::path path = downloads / name;
    fs::create_directories(path);
    for (const auto& file : files) std::ofstream(path / file) << "part";
    // Must follow the writing of the files, because creating an entry in a folder renews the
    // folder's modification time.
    if (old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    return path;
  };
  // Left by downloads that ended with their process: partial data, or nothing.
  staging(".pellix-download-killed", {"file.wkdownload"}, false);
  staging(".pellix-download-empty", {}, true);
  // Running in another instance (it holds the lock), just made, finished but
  // kept because it could not be put in place, or not ours at all.
  const fs::path running = staging(".pellix-download-running", {"file.wkdownload"}, true);
  // Differs from the empty folder above only in age: a new download may not have written anything
  // yet.
  staging(".pellix-download-new", {}, false);
  staging(".pellix-download-kept", {"file"}, true);
  // Same content and age as a leftover, but without the name prefix it is left alone.
  staging("photos", {"file.wkdownload"}, true);
  cloud::StagingLocks other_instance;
  // A second lock object plays the other process; it has to stay alive until the cleanup has run.
  ASSERT_TRUE(other_instance.hold(running).has_value());

  cloud::remove_stale_staging(downloads);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(downloads))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".pellix-download-kept", ".pellix-download-new",
                                            ".pellix-download-running", "photos"}));
  EXPECT_EQ(read(running / "file.wkdownload"), "part");
}

}  // namespace
