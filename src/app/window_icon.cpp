#include "app/window_icon.h"

// Bytes placed in the program by the build (window_icon.S).
extern "C" const uint8_t pellix_window_icon[];
extern "C" const uint8_t pellix_window_icon_end[];

namespace app {

std::vector<uint8_t> window_icon_rgba() {
  return {pellix_window_icon, pellix_window_icon_end};
}

}  // namespace app
