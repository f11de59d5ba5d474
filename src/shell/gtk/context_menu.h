// The web view's right-click menu, held to what the page itself is held to.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace shell::gtk {

// Opens an address outside the program, by the rules the window's
// new-window requests follow (the system browser, or the mail client for a
// permitted mail link).
using OpenOutside = std::function<void(const std::string& url)>;

// Takes out of the engine's menu what would lead past the program's rules
// or nowhere: new windows and frames of the engine's own making, browser
// navigation (Back, Forward, Stop) and the developer tools. For a web link it
// offers "Open Link in Browser" instead, which goes through `open_outside`.
// Everything else stays: editing and spelling, copying, downloads (which the
// window's download handler places in the Downloads folder), media controls
// and opening a link in the window itself (which goes through the
// navigation policy like any navigation).
void hold_to_rules(WebKitContextMenu* menu, WebKitHitTestResult* hit, const OpenOutside& open_outside);

}  // namespace shell::gtk
