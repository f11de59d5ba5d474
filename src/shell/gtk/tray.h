// The status-bar icon: an AppIndicator (StatusNotifierItem) whose menu is
// exported on the session bus as com.canonical.dbusmenu. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "shell/gtk/menu.h"
#include "shell/gtk/themed_icon.h"
#include "shell/types.h"

namespace shell::gtk {

// Refuses an image whose size and bytes disagree, or a menu with a bad
// accelerator ("tray_icon_invalid", "menu_accelerator_invalid").
base::Result<void> check_tray_icon(const TrayIcon& icon);

class Tray {
 public:
  // `name` identifies the indicator on the bus (the program's identifier).
  // With `themed`, the indicator names the installed program's icon and the
  // image in `icon` is not used.
  static base::Result<std::unique_ptr<Tray>> create(const std::string& name, const TrayIcon& icon,
                                                    MenuActivate activate,
                                                    const std::optional<ThemedIcon>& themed = std::nullopt);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;

  void* indicator_ = nullptr;  // AppIndicator*, kept out of this header
};

}  // namespace shell::gtk
