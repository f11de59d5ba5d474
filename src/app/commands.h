// The page commands: what the studio page may ask of the program through the
// script bridge. The framework has already checked the calling page's
// permission when the handler runs.
#pragma once

#include "shell/app.h"

namespace app {

// Handles `notice_show`, `app_updated`, `app_restart` and `notice_permission`,
// names matched exactly; returns false for any other name, which the
// framework answers with its unknown-command error. The notification commands
// answer later, from the async runtime; the others before returning.
// Runs on the thread that delivers the page's messages.
bool on_invoke(const shell::Invocation& invocation);

}  // namespace app
