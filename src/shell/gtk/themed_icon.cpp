/*
 * Works out whether the running executable belongs to an installed tree that carries the program's
 * icon, and draws that icon at requested sizes. Both functions use GTK's default icon theme:
 * installed_icon may add the tree's folder to its search path, so it runs before load_icons looks
 * the name up.
 */
#include "shell/gtk/themed_icon.h"

#include <gtk/gtk.h>

#include <system_error>

namespace shell::gtk {

std::optional<ThemedIcon> installed_icon(const std::string& program_name) {
  if (program_name.empty()) return std::nullopt;
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Only the folder layout counts: /opt/app/bin/prog gives the tree /opt/app, while
  // /home/me/build/prog stops here.
  if (ec || executable.parent_path().filename() != "bin") return std::nullopt;
  // <tree>/bin/<program> beside <tree>/share/icons/hicolor/<n>x<n>/apps/<name>.png
  const auto theme_dir = executable.parent_path().parent_path() / "share" / "icons";
  const auto own = theme_dir / "hicolor" / "48x48" / "apps" / (program_name + ".png");
  if (!std::filesystem::is_regular_file(own, ec)) return std::nullopt;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return std::nullopt;
  // A system install's folder is on the theme's path already; a bundle's
  // usually is not.
  gtk_icon_theme_append_search_path(theme, theme_dir.c_str());
  if (gtk_icon_theme_has_icon(theme, program_name.c_str()) == FALSE) return std::nullopt;
  return ThemedIcon{program_name, theme_dir};
}

GList* load_icons(const ThemedIcon& icon, std::span<const int> sizes) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  GList* icons = nullptr;
  for (const int size : sizes) {
    GdkPixbuf* pixbuf =
        gtk_icon_theme_load_icon(theme, icon.name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
    if (pixbuf == nullptr) {
      // One missing size releases the pixbufs already drawn, so the caller gets a full list or
      // null.
      g_list_free_full(icons, g_object_unref);
      return nullptr;
    }
    icons = g_list_append(icons, pixbuf);
  }
  return icons;
}

}  // namespace shell::gtk
