#include "app/window_icon.h"

#include <cstdint>
#include <stdexcept>

// Bytes placed in the program by the build (window_icon.S): every size of
// kWindowIconSizes in turn, RGBA rows top to bottom.
extern "C" const uint8_t pellix_window_icon[];
extern "C" const uint8_t pellix_window_icon_end[];
extern "C" const uint8_t pellix_icon_png[];
extern "C" const uint8_t pellix_icon_png_end[];

namespace app {

std::vector<shell::IconImage> window_icons() {
  std::vector<shell::IconImage> images;
  const uint8_t* next = pellix_window_icon;
  for (const int size : kWindowIconSizes) {
    const auto bytes = static_cast<size_t>(size) * static_cast<size_t>(size) * 4;
    if (static_cast<size_t>(pellix_window_icon_end - next) < bytes)
      throw std::runtime_error("the built-in window icon is shorter than its sizes");
    images.push_back({size, {next, bytes}});
    next += bytes;
  }
  return images;
}

std::vector<uint8_t> icon_png() {
  return {pellix_icon_png, pellix_icon_png_end};
}

}  // namespace app
