// Putting the application together, apart from the platform backend so that
// tests can assemble it on a fake one.
#pragma once

#include <memory>

#include "base/error.h"
#include "shell/app.h"

namespace app {

// The builder with every handler and the managed state of the program.
shell::Builder make_builder();

// The set-up step: runs once when the event loop is ready. It builds the
// studio window hidden (its page starts loading at once), then the tray, the
// notification listener and the update task, and shows the window last; an
// error from any step leaves the window unshown.
base::Result<void> setup(const shell::AppHandle& app);

// Builds the configuration on a thread of its own with an 8 MiB stack, so
// its size never depends on the main thread's. Ends the process on a fault: "unable to create thread with
// 8MiB stack", or exit status 101 when building it fails.
shell::Context build_context_on_large_stack();

// Start-up without a display ends with one line, "display_unavailable: ...",
// and this status.
inline constexpr const char* kNoDisplay = "display_unavailable";
inline constexpr int kNoDisplayStatus = 1;

// Builds the application on `backend`; ends the process with status 101 when
// that fails, and with kNoDisplayStatus, before anything else happens, when
// the backend has no display.
shell::Application build_or_exit(shell::Builder& builder, shell::Context context,
                                 std::unique_ptr<shell::Backend> backend);

}  // namespace app
