// The program's icon from the desktop's icon theme. An installed program (a
// system package, or a bundle with its share/icons beside its bin folder) has
// its icon in the hicolor theme under its identifier; windows and the tray
// then name that icon, so the desktop draws it at every size it needs and a
// user's theme may replace it. Run from a build folder there is none, and the
// picture built into the program stays in use. Main thread only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace shell::gtk {

struct ThemedIcon {
  std::string name;                 // the icon's name: the program's identifier
  std::filesystem::path theme_dir;  // the icons folder (share/icons) of the installed tree
};

// The installed icon named `program_name`, looked up in the desktop's icon
// theme and in the icons folder of the tree the running executable belongs
// to (which is added to the theme's search path); nullopt when there is none.
std::optional<ThemedIcon> installed_icon(const std::string& program_name);

// The icon drawn at each of `sizes` (a list of GdkPixbuf the caller frees
// with g_list_free_full(list, g_object_unref)); null when one is missing.
// Sizes are chosen rather than left to GTK, which would offer the window
// manager the theme's sizes in no order and lose every one after a size too
// large for X11's icon property.
GList* load_icons(const ThemedIcon& icon, std::span<const int> sizes);

}  // namespace shell::gtk
