// The desktop's colour-scheme preference, as the desktop portal publishes it.
// Thread rules: pure functions.
#pragma once

#include <cstdint>

namespace shell {

// The portal's "color-scheme" of "org.freedesktop.appearance": 1 asks for
// dark, 2 for light, 0 (or a value this program does not know) states no
// preference.
enum class ColourScheme { no_preference, prefer_dark, prefer_light };

ColourScheme colour_scheme_of(std::uint32_t portal_value);

// Whether windows and pages should prefer their dark style: the desktop's
// choice where it made one, else what the toolkit's theme settings said.
bool prefers_dark(ColourScheme scheme, bool theme_prefers_dark);

}  // namespace shell
