#include <gtest/gtest.h>

#include "update/manifest.h"

namespace update {
namespace {

TEST(Platform, PlatformWordsOfThisBuild) {
  const auto words = platform_words();
  EXPECT_EQ(words.os, "linux");
  EXPECT_EQ(words.bundle_type, "bundle");
  EXPECT_EQ(fallback_platform_keys(words),
            (std::vector<std::string>{"linux-" + words.arch + "-bundle", "linux-" + words.arch}));
}

}  // namespace
}  // namespace update
