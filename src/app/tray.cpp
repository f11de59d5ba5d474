/*
 * Draws a plain square icon in memory and registers it with a two-entry menu. The id of a chosen
 * entry comes to on_tray_event, which shows the window or ends the program with status 0.
 */
#include "app/tray.h"

#include "app/presentation.h"

namespace app {
namespace {

constexpr int kTraySize = 16;
constexpr uint8_t kGreen[] = {0x50, 0xA0, 0x6E, 0xFF};

}  // namespace

std::vector<uint8_t> tray_image() {
  std::vector<uint8_t> image;
  // 16 * 16 * 4 = 1024 bytes, so the appends below never reallocate.
  image.reserve(kTraySize * kTraySize * 4);
  for (int i = 0; i < kTraySize * kTraySize; ++i)
    image.insert(image.end(), std::begin(kGreen), std::end(kGreen));
  return image;
}

base::Result<void> create_tray(const shell::AppHandle& app) {
  shell::TrayIcon icon;
  icon.rgba = tray_image();
  icon.width = kTraySize;
  icon.height = kTraySize;
  // These ids must match the strings on_tray_event compares; it ignores an id it does not know.
  icon.menu.entries = {shell::MenuEntry::item("show", "Open Pellix Studio"),
                       shell::MenuEntry::item("quit", "Quit Pellix Studio")};
  return app->add_tray(icon, on_tray_event, on_tray_host);
}

void on_tray_event(const shell::AppHandle& app, const std::string& id) {
  if (id == "show") {
    show(app);
  } else if (id == "quit") {
    app->exit(0);
  }
}

}  // namespace app
