// The default window icon, decoded from icons/icon.png when the program is built.
#pragma once

#include <cstdint>
#include <vector>

namespace app {

inline constexpr int kWindowIconSize = 512;

// kWindowIconSize x kWindowIconSize pixels of 8-bit RGBA, rows top to bottom.
std::vector<uint8_t> window_icon_rgba();

}  // namespace app
