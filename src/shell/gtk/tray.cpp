#include "shell/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

// The indicator protocol passes icons by name and theme folder, so the image
// goes to a PNG file in a private folder of the user's runtime directory.
base::Result<void> write_icon(const TrayIcon& icon, const std::filesystem::path& file) {
  Ref<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr));
  if (!pixbuf) return base::fail("tray_icon_invalid");
  GError* raw_error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &raw_error, nullptr) != FALSE;
  ErrorPtr error(raw_error);
  if (!saved) return base::fail(message_of(error.get(), "tray_icon_write_failed"));
  return {};
}

base::Result<std::filesystem::path> make_icon_dir(const std::string& name) {
  std::string pattern = (std::filesystem::path(g_get_user_runtime_dir()) / (name + "-tray-XXXXXX")).string();
  if (g_mkdtemp(pattern.data()) == nullptr) return base::fail("tray_icon_write_failed");
  return std::filesystem::path(pattern);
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
                                                 MenuActivate activate) {
  if (auto checked = check_tray_icon(icon); !checked) return std::unexpected(checked.error());

  std::unique_ptr<Tray> tray(new Tray());
  auto dir = make_icon_dir(name);
  if (!dir) return std::unexpected(dir.error());
  tray->icon_dir_ = *dir;
  const std::string icon_name = name + "-tray";
  if (auto written = write_icon(icon, *dir / (icon_name + ".png")); !written) {
    return std::unexpected(written.error());
  }

  AppIndicator* indicator = app_indicator_new_with_path(
      name.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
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
  if (!icon_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(icon_dir_, ignored);
  }
}

}  // namespace shell::gtk
