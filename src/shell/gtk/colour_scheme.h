// Follows the desktop's colour scheme (the desktop portal's
// "org.freedesktop.appearance" "color-scheme"): windows and pages prefer
// their dark style when the desktop asks for it, and switch when it
// changes, without a reload. Without a portal on the session bus nothing
// changes and nothing is reported. Main thread only.
#pragma once

#include <gio/gio.h>

#include <optional>

#include "shell/colour_scheme.h"

namespace shell::gtk {

class DesktopColourScheme {
 public:
  // Starts reading the desktop's setting; nothing here waits on the bus.
  // Call after the toolkit is initialised.
  DesktopColourScheme();
  ~DesktopColourScheme();
  DesktopColourScheme(const DesktopColourScheme&) = delete;
  DesktopColourScheme& operator=(const DesktopColourScheme&) = delete;

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_read(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_changed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                         const gchar* signal, GVariant* parameters, gpointer self);
  void read(const char* method);
  void apply(ColourScheme scheme);

  GCancellable* cancellable_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  // What the toolkit's own settings asked for before the desktop's choice;
  // read when the desktop's first answer is applied.
  std::optional<bool> theme_prefers_dark_;
  // A setting read or changed after ReadOne's answer was asked for: the
  // answer is then stale and is dropped.
  bool changed_ = false;
};

}  // namespace shell::gtk
