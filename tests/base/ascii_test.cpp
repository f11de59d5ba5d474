#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Ascii, OnlyAsciiCapitalsChangeCase) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"CmdOrCtrl+Shift+R", "cmdorctrl+shift+r"},
      {"@AZ[`az{", "@az[`az{"},                            // the neighbours of both alphabets stay
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},          // "Été": UTF-8 bytes are not letters here
      {"\xC4\xB0I\xC0\xDD\xFF", "\xC4\xB0i\xC0\xDD\xFF"},  // "İI" and Latin-1 capitals
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [text, lower] : cases) {
    EXPECT_EQ(base::ascii_lower(text), lower) << text;
    EXPECT_TRUE(base::equals_ignoring_ascii_case(text, lower)) << text;
  }
  EXPECT_FALSE(base::equals_ignoring_ascii_case("Host", "Hos"));
  EXPECT_FALSE(base::equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É is not é here
  EXPECT_FALSE(base::equals_ignoring_ascii_case("[", "{"));                // 0x5B is not 0x7B
}

}  // namespace
