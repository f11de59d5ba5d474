/*
 * Turns the portal's number into a preference that overrides the theme's flag, which counts only
 * under no_preference.
 */
#include "shell/colour_scheme.h"

namespace shell {

ColourScheme colour_scheme_of(std::uint32_t portal_value) {
  switch (portal_value) {
    case 1:
      return ColourScheme::prefer_dark;
    case 2:
      return ColourScheme::prefer_light;
    // An unknown value such as 3 lands here too, so the theme then decides.
    default:
      return ColourScheme::no_preference;
  }
}

bool prefers_dark(ColourScheme scheme, bool theme_prefers_dark) {
  switch (scheme) {
    case ColourScheme::prefer_dark:
      return true;
    case ColourScheme::prefer_light:
      return false;
    case ColourScheme::no_preference:
      break;
  }
  return theme_prefers_dark;
}

}  // namespace shell
