// The studio window comes back: closing it only hides it, and every way the
// user asks for the program again brings it to the front.
#pragma once

#include <string>
#include <vector>

#include "shell/app.h"

namespace app {

// Shows the `studio` window, then gives it the focus. Does nothing when there
// is no such window; failures go to standard error. Any thread.
void show(const shell::AppHandle& app);

// Close requests on `studio` hide it instead; a destroyed window forgets its zoom.
void on_window_event(const shell::Window& window, shell::WindowEvent& event);

// A second launch of the program hands over to this one.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// The platform's re-open request (the user activated the running program).
void on_run_event(const shell::AppHandle& app, shell::RunEvent event);

}  // namespace app
