// The order in which a window's key presses are offered: the page first, as
// in a browser, then the window's menus. Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace shell::gtk {

// Offers every key press in `window` to its focused widget (the web view, or
// the find bar's entry) before the accelerators of `accelerators` and the
// window's own key bindings; only what the focused widget leaves alone
// reaches them. The keys that close the window and quit (Ctrl+W, Ctrl+Q)
// stay the window's and never reach the page.
//
// The web view answers a key press later, once the page has seen it: it
// takes every press at first and hands back, as a second press of the same
// key, one that neither the page (preventDefault in keydown) nor the engine's
// own editing handled. That second press is what reaches the menus.
void give_keys_to_focus_first(GtkWindow* window, GtkAccelGroup* accelerators);

}  // namespace shell::gtk
