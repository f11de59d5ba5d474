// The launcher's side of the single-instance rule: before anything heavy is
// loaded, a launch asks the program already running under the identifier to
// come forward, and ends if it did. Only GIO is needed for that.
#pragma once

#include <string>

namespace launch {

enum class HandOver {
  handed_over,     // the running program came forward: this launch ends
  nobody_running,  // no program holds the name (or no bus): this launch runs
  no_answer,       // a program holds the name but did not answer in time
};

// The desktop's activation token of this launch (xdg-activation on Wayland,
// startup notification on X11), or empty.
std::string launch_token();

// Asks the program that owns `identifier` on the session bus to run its
// "raise" action with `token`. Without a display nothing is asked: such a
// launch cannot show anything and ends with its own error.
HandOver hand_over(const std::string& identifier, const std::string& token);

}  // namespace launch
