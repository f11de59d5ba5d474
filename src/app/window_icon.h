// The default window icon, decoded from icons/icon.png when the program is
// built, and that file itself.
#pragma once

#include <cstdint>
#include <vector>

namespace app {

inline constexpr int kWindowIconSize = 512;

// kWindowIconSize x kWindowIconSize pixels of 8-bit RGBA, rows top to bottom.
std::vector<uint8_t> window_icon_rgba();

// The icon file itself (PNG), as the program's own pages show it.
std::vector<uint8_t> icon_png();

}  // namespace app
