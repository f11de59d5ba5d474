// Menus as GTK widgets: the per-window menu bar, the tray's menu, and the
// "CmdOrCtrl+R" accelerator notation read into GDK keys. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/types.h"

namespace shell::gtk {

// One key combination: the key shown in the menu and the other keys that
// also trigger it (the keypad's twin, the shifted form of "=").
struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = static_cast<GdkModifierType>(0);
  std::vector<guint> alternate_keys;
};

// Reads "CmdOrCtrl+Shift+R", "Alt+F4", "CmdOrCtrl+=", "CmdOrCtrl+Plus".
// CmdOrCtrl means Ctrl here. Fails with "menu_accelerator_invalid".
base::Result<Accelerator> parse_accelerator(const std::string& text);

// Checks every accelerator of the menu, so a bad one is refused when the menu
// is set rather than silently dropped when a window draws it.
base::Result<void> check_menu(const Menu& menu);

// Called when an item or a predefined entry is chosen.
using MenuActivate = std::function<void(MenuEntry::Kind kind, const std::string& id)>;

// Builds a menu bar (top-level entries side by side) or a plain menu. Items
// with accelerators register them in `accelerators` when it is not null.
// Returns a floating widget; its items keep `activate` alive.
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accelerators, MenuActivate activate);
GtkWidget* build_menu(const std::vector<MenuEntry>& entries, GtkAccelGroup* accelerators,
                      MenuActivate activate);

// Carries out the item of Ctrl+0, Ctrl+- or Ctrl+= in `accelerators` for Ctrl
// with the key where a US keyboard has 0, - or =, whatever the layout puts on
// that key, unless an item answers what the layout puts there; true when an
// item ran. So zoom works by key position on layouts where "=" needs a
// modifier (German: the key right of ß) or digits do (French). Keys are
// matched by what they type first; position is the fallback.
bool activate_key_by_position(GtkWindow* window, GtkAccelGroup* accelerators, const GdkEventKey* event);

// The usual Linux application menu, with predefined entries only.
Menu default_application_menu();

}  // namespace shell::gtk
