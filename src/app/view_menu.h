// The View menu: reload and zoom for the focused window.
#pragma once

#include <string>

#include "base/error.h"
#include "shell/app.h"

namespace app {

// Ascending zoom steps; the first and last are the limits.
inline constexpr double kZoomSteps[] = {0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// Appends a separator and the five View items to every top-level submenu
// titled "View" of the default menu, adds Help → About where the menu has no
// About, and installs the result.
// Fails with "native_view_menu_missing" when there is no such submenu.
base::Result<void> install_view_menu(const shell::AppHandle& app);

// Carries out a View item ("view-reload", "view-zoom-in", "view-zoom-out",
// "view-actual-size", "view-200") on the focused window. Main thread.
base::Result<void> view_menu_action(const shell::AppHandle& app, const std::string& id);

// The application menu-event handler: the View items and Help → About.
void on_menu_event(const shell::AppHandle& app, const std::string& id);

// The zoom factor that item `id` gives a window now at `current`.
double next_zoom(const std::string& id, double current);

}  // namespace app
