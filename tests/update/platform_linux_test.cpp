/*
 * Pins down the Linux answers of the platform code: the words and lookup keys for this build, and
 * whether a running program lies in a bundle that an update may replace. The second test builds
 * small trees of empty files, so the layout alone decides.
 */
#include <gtest/gtest.h>

#include "test_util.h"
#include "update/bundle.h"
#include "update/manifest.h"

namespace update {
namespace {

TEST(Platform, PlatformWordsOfThisBuild) {
  const auto words = platform_words();
  EXPECT_EQ(words.os, "linux");
  EXPECT_EQ(words.bundle_type, "bundle");
  // The order counts: the key that names the bundle type comes before the general one.
  EXPECT_EQ(fallback_platform_keys(words),
            (std::vector<std::string>{"linux-" + words.arch + "-bundle", "linux-" + words.arch}));
}

TEST(Platform, OnlyTheLinuxBundleRuleDecides) {
  testing::TempDir dir;
  testing::write_text(dir / "Bundle/share/pellix-studio/bundle", "");
  testing::write_text(dir / "Bundle/bin/pellix-studio", "");
  testing::write_text(dir / "X.app/Contents/Info.plist", "");
  testing::write_text(dir / "X.app/Contents/MacOS/x", "");
  EXPECT_TRUE(extract_path_for(dir / "Bundle/bin/pellix-studio")->is_bundle);
  // An app folder of the other system is no bundle here, and nothing an update may replace.
  auto mac = extract_path_for(dir / "X.app/Contents/MacOS/x");
  ASSERT_TRUE(mac.has_value());
  EXPECT_FALSE(mac->is_bundle);
  EXPECT_EQ(mac->path, dir / "X.app/Contents/MacOS");
  EXPECT_FALSE(bundle_tree(dir / "X.app").has_value());
}

}  // namespace
}  // namespace update
