/*
 * Checks two steps with tables: a number from the desktop portal becomes a scheme, and that scheme
 * with the theme's own darkness becomes the final dark or light answer.
 */
#include "shell/colour_scheme.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using shell::ColourScheme;

TEST(ColourScheme, ThePortalsValueNamesTheDesktopsChoice) {
  struct Case {
    std::uint32_t value;
    ColourScheme scheme;
  };
  // Numbers other than 1 and 2, up to the largest 32-bit one, count as no preference.
  const Case cases[] = {
      {0, ColourScheme::no_preference},
      {1, ColourScheme::prefer_dark},
      {2, ColourScheme::prefer_light},
      {3, ColourScheme::no_preference},
      {0xFFFFFFFFu, ColourScheme::no_preference},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::colour_scheme_of(c.value), c.scheme) << c.value;
}

TEST(ColourScheme, TheDesktopsChoiceWinsAndNoChoiceLeavesTheTheme) {
  struct Case {
    ColourScheme scheme;
    bool theme_dark;
    bool dark;
  };
  // The theme decides only in the last row, where the desktop states no preference.
  const Case cases[] = {
      {ColourScheme::prefer_dark, false, true},  {ColourScheme::prefer_dark, true, true},
      {ColourScheme::prefer_light, true, false}, {ColourScheme::prefer_light, false, false},
      {ColourScheme::no_preference, true, true}, {ColourScheme::no_preference, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::prefers_dark(c.scheme, c.theme_dark), c.dark)
        << static_cast<int>(c.scheme) << " " << c.theme_dark;
  }
}

}  // namespace
