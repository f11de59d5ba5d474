// The default window icon: icons/icon.png scaled when the program is built to
// the sizes windows offer the window manager, placed in the program as
// read-only data, and the icon file itself. Nothing is scaled or copied when
// the program starts.
#pragma once

#include <vector>

#include "shell/types.h"

namespace app {

// Largest first; the build writes the images in this order (src/CMakeLists.txt).
inline constexpr int kWindowIconSizes[] = {256, 128, 64, 48, 32, 16};

// The images, reading the program's own data in place.
std::vector<shell::IconImage> window_icons();

// The icon file itself (PNG), as the program's own pages show it.
std::vector<uint8_t> icon_png();

}  // namespace app
