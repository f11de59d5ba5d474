// What a studio window does when the engine's process behind its page ends:
// a crash, the engine's memory limit, or a kill from outside.
//
// The first such end brings the page back at once; another within a minute
// shows the program's own page instead, which tries nothing by itself until
// the user asks or the window is shown again, so a page that keeps crashing
// never turns into a loop of reloads. Should even that page's process keep
// ending, the window stops after a few of them and waits for the user.
//
// Thread rules: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "shell/types.h"

namespace cloud::recovery {

enum class Action {
  reload,    // load again what the window showed
  own_page,  // show the program's own page saying the studio stopped
  nothing,   // leave the window as it is
};

// Two ends further apart than this are unrelated.
inline constexpr std::chrono::seconds kCalm{60};
// The own page shown automatically this often in a row, the window waits.
inline constexpr int kOwnPagesInARow = 5;

// The action for an end of the page's process for `why`. `since_last` is the
// time since the window's previous end, if it had one; `own_pages` counts the
// own pages shown for ends since the user last asked for the studio.
Action after_termination(shell::PageEvent::Termination why,
                         std::optional<std::chrono::nanoseconds> since_last, int own_pages);

// The reason as the standard-error line gives it: "crashed", "memory limit",
// "ended by the program".
std::string_view describe(shell::PageEvent::Termination why);

}  // namespace cloud::recovery
