#include "shell/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>
#include <utility>

#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

// An indicator with no fallback: where the desktop offers no status-notifier
// host, the library falls back to an old-style tray icon (GtkStatusIcon),
// which exists only on X11. On Wayland that icon has no widget to draw in,
// and GTK reports "gtk_widget_get_scale_factor: assertion 'GTK_IS_WIDGET
// (widget)' failed" each time it updates: there the item waits for a host
// instead. The subclass only clears the two hooks of the class.
GType indicator_without_fallback_type() {
  static const GType type = g_type_register_static_simple(
      app_indicator_get_type(), "PellixIndicatorWithoutFallback", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        indicator_class->fallback = nullptr;
        indicator_class->unfallback = nullptr;
      },
      sizeof(AppIndicator), nullptr, G_TYPE_FLAG_NONE);
  return type;
}

// The indicator for this display: the library's own on X11, where its
// fallback icon works, and one without the fallback elsewhere.
AppIndicator* new_indicator(const std::string& name, const std::string& icon_name, const std::string& dir) {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    return app_indicator_new_with_path(name.c_str(), icon_name.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  }
  return static_cast<AppIndicator*>(g_object_new(indicator_without_fallback_type(), "id", name.c_str(),
                                                 "category", "ApplicationStatus", "icon-name",
                                                 icon_name.c_str(), "icon-theme-path", dir.c_str(), nullptr));
}

// Whether `file` holds exactly these bytes. Replacing a file that exists
// waits for the disk (the old one is flushed first), so a start writes the
// image only when it differs from the last start's.
bool already_holds(const std::filesystem::path& file, const char* bytes, gsize size) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (g_file_get_contents(file.c_str(), &contents, &length, nullptr) == FALSE) return false;
  Text owned(contents);
  return length == size && std::memcmp(contents, bytes, size) == 0;
}

// The indicator protocol passes icons by name and theme folder, so the image
// goes to a PNG file in the program's folder of the user's runtime directory.
// The process usually ends without unwinding, so the file has a fixed name
// that the next start overwrites rather than one left behind per run; it is
// replaced in one step, so a reader never sees half an image.
base::Result<void> write_icon(const TrayIcon& icon, const std::filesystem::path& file) {
  Ref<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr));
  if (!pixbuf) return base::fail("tray_icon_invalid");
  gchar* png = nullptr;
  gsize size = 0;
  GError* raw_error = nullptr;
  const bool encoded =
      gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", &raw_error, nullptr) != FALSE;
  Text owned(png);
  ErrorPtr error(raw_error);
  if (!encoded) return base::fail(message_of(error.get(), "tray_icon_write_failed"));
  if (already_holds(file, owned.get(), size)) return {};
  if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0)
    return base::fail("tray_icon_write_failed");
  raw_error = nullptr;
  const bool written =
      g_file_set_contents(file.c_str(), owned.get(), static_cast<gssize>(size), &raw_error) != FALSE;
  error.reset(raw_error);
  if (!written) return base::fail(message_of(error.get(), "tray_icon_write_failed"));
  return {};
}

}  // namespace

base::Result<void> check_tray_icon(const TrayIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 || icon.width > 1024 || icon.height > 1024) {
    return base::fail("tray_icon_invalid");
  }
  if (icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4) {
    return base::fail("tray_icon_invalid");
  }
  return check_menu(icon.menu);
}

base::Result<std::unique_ptr<Tray>> Tray::create(const std::string& name, const TrayIcon& icon,
                                                 MenuActivate activate,
                                                 const std::optional<ThemedIcon>& themed) {
  if (auto checked = check_tray_icon(icon); !checked) return std::unexpected(checked.error());

  std::unique_ptr<Tray> tray(new Tray());
  auto dir = std::filesystem::path(g_get_user_runtime_dir()) / name / "tray";
  std::string icon_name = name + "-tray";
  if (themed) {
    icon_name = themed->name;
    dir = themed->theme_dir;
  } else if (auto written = write_icon(icon, dir / (icon_name + ".png")); !written) {
    return std::unexpected(written.error());
  }

  AppIndicator* indicator = new_indicator(name, icon_name, dir.string());
  if (indicator == nullptr) return base::fail("tray_create_failed");
  tray->indicator_ = indicator;

  GtkWidget* menu = build_menu(icon.menu.entries, nullptr, std::move(activate));
  // Only visible items are exported over D-Bus.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

}  // namespace shell::gtk
