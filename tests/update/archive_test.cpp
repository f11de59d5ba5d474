/*
 * Checks that unpack() drops the first component of entry names, restores modes and times, and
 * refuses entries or streams it cannot accept. make_tar() turns a JSON description into package
 * bytes, with an optional last argument that damages or splits the stream; unpack() writes below a
 * folder inside a temporary directory, and the tests read that folder back. The table-driven tests
 * give each case a new directory, so files left by one refused package cannot affect the next.
 * Modes in the descriptions are decimal, since JSON has no octal numbers: 493 is 0755.
 */
#include "update/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_util.h"

namespace update {
namespace {

using testing::make_tar;
using testing::read_text;
using testing::TempDir;
using testing::tree;
namespace fs = std::filesystem;

// Uses lstat, so a symlink would be reported itself and not its target. The mask keeps the
// set-user-ID, set-group-ID and sticky bits beside the permissions, because the tests assert that
// those three are gone.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whole seconds are enough, as the archive descriptions give times in seconds.
time_t mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dest_); }
  // Must stay before dest_, whose initializer uses it: members are initialized in declaration
  // order.
  TempDir dir_;
  // The folder to unpack into, inside a parent that must stay untouched.
  fs::path dest_ = dir_ / "dest";
};

TEST_F(Unpack, WritesTheBundleUnderTheDestinationWithModesAndTimes) {
  // Decimal 3565 is 06755, 1023 is 01777, 365 is 0555 and 292 is 0444. The share folders have no
  // entries of their own, so unpacking must create them for the file inside. Hard link targets are
  // names within the archive and so carry the top folder, while symlink targets are relative to
  // the link.
  auto package = make_tar(dir_, R"([
    {"name": "Some Other Name", "type": "dir", "mode": 493},
    {"name": "Some Other Name/bin", "type": "dir", "mode": 493, "mtime": 1500000000},
    {"name": "Some Other Name/bin/pellix-studio", "data": "new program", "mode": 3565, "mtime": 1400000000},
    {"name": "Some Other Name/share/pellix-studio/bundle", "data": ""},
    {"name": "Some Other Name/lib/libx.so.1", "data": "lib", "mode": 420},
    {"name": "Some Other Name/lib/libx.so", "type": "symlink", "target": "libx.so.1"},
    {"name": "Some Other Name/lib/up", "type": "symlink", "target": "../bin/pellix-studio"},
    {"name": "Some Other Name/lib/libx.so.same", "type": "hardlink", "target": "Some Other Name/lib/libx.so.1"},
    {"name": "Some Other Name/shared", "type": "dir", "mode": 1023},
    {"name": "Some Other Name/sealed", "type": "dir", "mode": 365},
    {"name": "Some Other Name/sealed/inside", "data": "x", "mode": 292}
  ])");
  auto result = unpack(package, dest_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(tree(dest_),
            (std::vector<std::string>{"bin/", "bin/pellix-studio", "lib/", "lib/libx.so", "lib/libx.so.1",
                                      "lib/libx.so.same", "lib/up", "sealed/", "sealed/inside", "share/",
                                      "share/pellix-studio/", "share/pellix-studio/bundle", "shared/"}));
  EXPECT_EQ(read_text(dest_ / "bin/pellix-studio"), "new program");
  // 06755 arrives as 0755: no set-user-ID or set-group-ID; 01777 loses its sticky bit.
  EXPECT_EQ(mode_of(dest_ / "bin/pellix-studio"), 0755u);
  EXPECT_EQ(mode_of(dest_ / "shared"), 0777u);
  // This folder is not writable yet holds a file, so for an ordinary user its mode can only be set
  // once its contents are written.
  EXPECT_EQ(mode_of(dest_ / "sealed"), 0555u);
  EXPECT_EQ(mode_of(dest_ / "sealed/inside"), 0444u);
  EXPECT_EQ(mtime_of(dest_ / "bin/pellix-studio"), 1400000000);
  // Creating a file in a folder updates the folder's time, so this holds only if folder times are
  // applied after the contents.
  EXPECT_EQ(mtime_of(dest_ / "bin"), 1500000000);
  EXPECT_EQ(fs::read_symlink(dest_ / "lib/libx.so"), "libx.so.1");
  EXPECT_EQ(read_text(dest_ / "lib/up"), "new program");
  EXPECT_TRUE(fs::equivalent(dest_ / "lib/libx.so.same", dest_ / "lib/libx.so.1"));
  // The three extra names are dest itself, the description and the package; a file that strayed
  // beside dest would raise the count.
  EXPECT_EQ(tree(dir_.path()).size(), tree(dest_).size() + 3)
      << "nothing beside dest but the archive description and package";
}

// The leading dot counts as the component that is dropped, so the named folder survives as a level
// of its own below the destination.
TEST_F(Unpack, ALeadingDotFolderUnpacksOneLevelDeeper) {
  auto package = make_tar(dir_, R"([{"name": "./Pellix Studio/bin/pellix-studio", "data": "p"}])");
  ASSERT_TRUE(unpack(package, dest_).has_value());
  EXPECT_EQ(read_text(dest_ / "Pellix Studio/bin/pellix-studio"), "p");
}

// Without the top folder, top/a/../../escaped becomes a/../../escaped, which lands beside the
// destination. The link that climbs after descending shows why reading the target as text is not
// enough: self/.. looks like the destination, but self already points there, so self/.. is its
// parent. A symlink that stays inside is accepted, yet neither a file nor a hard link may be
// reached through it.
TEST_F(Unpack, RefusesEntriesThatLeaveTheDestination) {
  struct Case {
    const char* name;
    const char* entries;
    const char* message;
  };
  const Case cases[] = {
      {"parent folder", R"([{"name": "top/../escaped", "data": "x"}])", "update_archive_path_outside"},
      {"parent folder deeper", R"([{"name": "top/a/../../escaped", "data": "x"}])",
       "update_archive_path_outside"},
      {"absolute path", R"([{"name": "/tmp/escaped", "data": "x"}])", "update_archive_path_outside"},
      {"symlink to an absolute path", R"([{"name": "top/l", "type": "symlink", "target": "/etc"}])",
       "update_archive_link_outside"},
      {"symlink climbing out", R"([{"name": "top/a/l", "type": "symlink", "target": "../../escaped"}])",
       "update_archive_link_outside"},
      {"symlink climbing after descending",
       R"([{"name": "top/self", "type": "symlink", "target": "."},
           {"name": "top/l", "type": "symlink", "target": "self/.."}])",
       "update_archive_link_outside"},
      {"empty symlink", R"([{"name": "top/l", "type": "symlink", "target": ""}])",
       "update_archive_link_outside"},
      {"writing through a symlink",
       R"([{"name": "top/d", "type": "dir"}, {"name": "top/l", "type": "symlink", "target": "d"},
           {"name": "top/l/f", "data": "x"}])",
       "update_archive_path_outside"},
      {"hard link to an absolute path",
       R"([{"name": "top/h", "type": "hardlink", "target": "/etc/hostname"}])",
       "update_archive_link_outside"},
      {"hard link climbing out", R"([{"name": "top/h", "type": "hardlink", "target": "top/../../escaped"}])",
       "update_archive_link_outside"},
      {"hard link to nothing", R"([{"name": "top/h", "type": "hardlink", "target": "top/missing"}])",
       "update_archive_link_outside"},
      {"hard link through a symlink",
       R"([{"name": "top/d/f", "data": "x"}, {"name": "top/l", "type": "symlink", "target": "d"},
           {"name": "top/h", "type": "hardlink", "target": "top/l/f"}])",
       "update_archive_link_outside"},
      {"fifo", R"([{"name": "top/p", "type": "fifo"}])", "update_archive_entry_unsupported"},
      {"character device", R"([{"name": "top/null", "type": "chr"}])", "update_archive_entry_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path dest = dir / "dest";
    fs::create_directory(dest);
    auto package = make_tar(dir, c.entries);
    auto result = unpack(package, dest);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    // The climbing cases aim beside dest and one absolute case aims at /tmp, so both places are
    // looked at. A file of that name already in /tmp would fail the test.
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists(fs::path("/tmp/escaped")));
  }
}

// The mode of the dropped top folder is given to the destination, with 0755 when the archive has
// no entry for it. Decimal 488 is 0750; 2045 is 03775, which becomes 0775 without its two special
// bits.
TEST_F(Unpack, TheDestinationTakesTheTopLevelFoldersMode) {
  struct Case {
    const char* name;
    const char* entries;
    mode_t mode;
  };
  const Case cases[] = {
      {"its own bits", R"([{"name": "top", "type": "dir", "mode": 488}, {"name": "top/f", "data": "x"}])",
       0750},
      {"without set-group-ID and sticky",
       R"([{"name": "top", "type": "dir", "mode": 2045}, {"name": "top/f", "data": "x"}])", 0775},
      {"no entry for it", R"([{"name": "top/f", "data": "x"}])", 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path dest = dir / "dest";
    // Starts at 0700, a mode that none of the cases expects, so a destination left as it was fails
    // the test.
    ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
    auto result = unpack(make_tar(dir, c.entries), dest);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(mode_of(dest), c.mode);
  }
}

TEST_F(Unpack, CorruptPackagesFailWithTheDecodersMessage) {
  const char* entries = R"([{"name": "top", "type": "dir"}, {"name": "top/a", "data": "first file"},
                            {"name": "top/f", "data": "the program, some data to compress"}])";
  // The truncated case is cut from this intact package: its first half still begins with a valid
  // gzip header, so the error is about the missing end and not about the header.
  auto good = make_tar(dir_, entries);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;  // exact
  };
  // A wrong CRC-32 and an altered byte give the same message, as both leave the data and its
  // stored checksum in disagreement. The damaged tar header is the one case where the gzip stream
  // is accepted and the tar reader refuses.
  const Case cases[] = {
      {"not gzip", {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'}, "incorrect header check"},
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
       "unexpected end of the gzip stream"},
      {"empty", {}, "unexpected end of the gzip stream"},
      {"wrong CRC-32", make_tar(dir_, entries, "crc"), "incorrect data check"},
      {"wrong length", make_tar(dir_, entries, "length"), "incorrect length check"},
      {"a changed byte in a stored block", make_tar(dir_, entries, "stored-byte"), "incorrect data check"},
      {"damaged tar header", make_tar(dir_, entries, "header"), "Damaged tar archive"},
      {"bytes after the stream", make_tar(dir_, entries, "trailing"),
       "unexpected data after the gzip stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path dest = dir / "dest";
    fs::create_directory(dest);
    auto result = unpack(c.bytes, dest);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Several gzip members make one stream.
  auto split = unpack(make_tar(dir_, entries, "two-members"), dest_);
  ASSERT_TRUE(split.has_value()) << split.error().message();
  EXPECT_EQ(read_text(dest_ / "f"), "the program, some data to compress");
}

TEST_F(Unpack, APackageFileIsUnpackedUpToItsSizeOnly) {
  auto bytes =
      make_tar(dir_, R"([{"name": "top", "type": "dir"}, {"name": "top/f", "data": "the program"}])");
  auto file = PackageFile::create(dir_.path());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_TRUE(file->append(bytes).has_value());
  // Written to the file by someone else once the download had ended: after
  // the gzip stream, these bytes would be refused as data after it.
  const std::string path = "/proc/self/fd/" + std::to_string(file->fd());
  // Opening the descriptor's /proc entry gives a second handle on the same file, so the write goes
  // around append() and the PackageFile does not count it.
  const int other = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // The offset is the first byte past the package, so these eight bytes lengthen the file and
  // leave the package itself unchanged.
  ASSERT_EQ(::pwrite(other, "appended", 8, static_cast<off_t>(bytes.size())), 8);
  ::close(other);
  // Succeeds only if reading stops at the size append() has counted, not at the file's present
  // end.
  auto result = unpack(*file, dest_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(read_text(dest_ / "f"), "the program");
}

}  // namespace
}  // namespace update
