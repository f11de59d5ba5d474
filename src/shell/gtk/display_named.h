// Whether the environment names a display to open (X11 or Wayland); whether
// it can be opened is only known once the toolkit tries. The launcher asks it
// too, before any toolkit is loaded.
#pragma once

#include <cstdlib>

namespace shell::gtk {

inline bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace shell::gtk
