#include "cloud/downloads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(DownloadName, CleansTheSuggestionOrFallsBackToTheUrl) {
  struct Case {
    const char* suggested;
    const char* url;
    const char* expected;
  };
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

class ReserveDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("pellix-downloads-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  void occupy(const char* name, const char* content = "keep") { std::ofstream(folder_ / name) << content; }
  std::string read(const char* name) {
    std::ifstream in(folder_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
};

TEST_F(ReserveDownload, TakesTheNameItselfWhenFreeAndReservesItEmpty) {
  const fs::path chosen = cloud::reserve_download(folder_, "Quarterly report.pdf");
  EXPECT_EQ(chosen, folder_ / "Quarterly report.pdf");
  ASSERT_TRUE(fs::is_regular_file(chosen));
  EXPECT_EQ(fs::file_size(chosen), 0u);
}

TEST_F(ReserveDownload, MovesPastEverythingThatExistsAndLeavesItAlone) {
  occupy("Quarterly report.pdf");
  occupy("README");
  occupy("README (2)");
  fs::create_directory(folder_ / "export");
  fs::create_symlink(folder_ / "nowhere", folder_ / "dangling.txt");
  occupy("notes.");

  EXPECT_EQ(cloud::reserve_download(folder_, "Quarterly report.pdf"), folder_ / "Quarterly report (2).pdf");
  EXPECT_EQ(cloud::reserve_download(folder_, "README"), folder_ / "README (3)");
  EXPECT_EQ(cloud::reserve_download(folder_, "export"), folder_ / "export (2)");
  EXPECT_EQ(cloud::reserve_download(folder_, "dangling.txt"), folder_ / "dangling (2).txt");
  EXPECT_EQ(cloud::reserve_download(folder_, "notes."), folder_ / "notes (2).");

  EXPECT_EQ(read("Quarterly report.pdf"), "keep");
  EXPECT_EQ(read("README"), "keep");
  EXPECT_TRUE(fs::is_directory(folder_ / "export"));
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));  // the dangling link was not followed
}

TEST_F(ReserveDownload, TwoDownloadsOfOneNameGetTwoFiles) {
  const fs::path first = cloud::reserve_download(folder_, "archive.tar.gz");
  const fs::path second = cloud::reserve_download(folder_, "archive.tar.gz");
  EXPECT_EQ(first, folder_ / "archive.tar.gz");
  EXPECT_EQ(second, folder_ / "archive.tar (2).gz");
}

TEST_F(ReserveDownload, ConcurrentReservationsNeverShareAPath) {
  constexpr int kThreads = 8;
  std::vector<fs::path> chosen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { chosen[i] = cloud::reserve_download(folder_, "same.txt"); });
  }
  for (auto& thread : threads) thread.join();
  const std::set<fs::path> distinct(chosen.begin(), chosen.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  for (int n = 1; n <= kThreads; ++n) {
    EXPECT_TRUE(distinct.contains(folder_ / cloud::numbered_name("same.txt", n))) << n;
  }
}

TEST_F(ReserveDownload, AMissingFolderGivesTheFirstPathUnreserved) {
  const fs::path missing = folder_ / "not-there";
  EXPECT_EQ(cloud::reserve_download(missing, "a.txt"), missing / "a.txt");
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
