// Help → About Pellix Studio: what the About box says, and the menu item
// that shows it on a platform whose usual menu has none.
#pragma once

#include <string>

#include "base/error.h"
#include "shell/app.h"

namespace app {

inline constexpr const char* kAboutItem = "help-about";
inline constexpr const char* kWebsite = "https://pellix.app/";
inline constexpr const char* kCopyright =
    "Copyright © 2026 Pellix. Proprietary software; all rights reserved.";

// Name, version, the copyright line, the website and the support address
// (a "mailto:" link), all built into the program.
shell::About about_box();

// Adds a "Help" submenu with "About Pellix Studio" where the menu offers no
// About yet (the macOS application menu has its own).
void add_help_menu(shell::Menu& menu);

// Shows the About box over the focused window, or the `studio` window when
// no window has the focus; nothing when there is neither. Main thread.
base::Result<void> show_about(const shell::AppHandle& app);

}  // namespace app
