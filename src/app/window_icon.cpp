#include "app/window_icon.h"

// Bytes placed in the program by the build (window_icon.S).
extern "C" const uint8_t pellix_window_icon[];
extern "C" const uint8_t pellix_window_icon_end[];
extern "C" const uint8_t pellix_icon_png[];
extern "C" const uint8_t pellix_icon_png_end[];

namespace app {

std::vector<uint8_t> window_icon_rgba() {
  return {pellix_window_icon, pellix_window_icon_end};
}

std::vector<uint8_t> icon_png() {
  return {pellix_icon_png, pellix_icon_png_end};
}

}  // namespace app
