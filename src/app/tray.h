// The status-bar (tray) icon: the permanent way back to the studio window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/app.h"

namespace app {

// 16 x 16 opaque green pixels, RGBA, built in memory.
std::vector<uint8_t> tray_image();

// Creates the icon with its two-item menu ("show", "quit").
base::Result<void> create_tray(const shell::AppHandle& app);

// The tray menu's handler.
void on_tray_event(const shell::AppHandle& app, const std::string& id);

}  // namespace app
