// The studio window comes back: closing it only puts it away (behind the
// tray icon, or minimised where the desktop shows no tray), and every way the
// user asks for the program again brings it to the front.
#pragma once

#include <string>
#include <vector>

#include "shell/app.h"

namespace app {

// Shows the `studio` window, then gives it the focus. Does nothing when there
// is no such window; failures go to standard error. Any thread.
void show(const shell::AppHandle& app);

// Close requests on `studio` hide it while the desktop shows the tray icon,
// and minimise it while it shows none; a destroyed window forgets its zoom.
void on_window_event(const shell::Window& window, shell::WindowEvent& event);

// The desktop started or stopped showing tray icons. When the tray goes away
// while the studio window is hidden behind it, the window comes back
// minimised, so that the user can still reach it. Main thread.
void on_tray_host(const shell::AppHandle& app, bool present);

// A second launch of the program hands over to this one.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// The platform's re-open request (the user activated the running program).
void on_run_event(const shell::AppHandle& app, shell::RunEvent event);

}  // namespace app
