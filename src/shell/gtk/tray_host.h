// Whether the desktop shows tray icons: a status-notifier host registered
// with the session bus's org.kde.StatusNotifierWatcher, or (on X11) an
// old-style system-tray manager owning the screen's _NET_SYSTEM_TRAY_S<n>
// selection. Either can start or stop at any time (a panel restarts, the user
// removes its tray applet), so both are watched for the life of the object.
// Main thread only.
#pragma once

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <functional>

#include "shell/gtk/gobject.h"

namespace shell::gtk {

class TrayHostWatch {
 public:
  using Changed = std::function<void(bool present)>;
  // `changed` hears the answer once it is known (false when neither is
  // there) and again whenever it changes.
  explicit TrayHostWatch(Changed changed);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool present() const { return status_notifier_host_ || tray_manager_; }

 private:
  void report();
  // The status-notifier watcher, while one is on the bus.
  static void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection* bus, const gchar* name, gpointer self);
  void ask_watcher();
  void stop_asking();
  // The X11 system-tray manager.
  void watch_tray_manager();
  void find_tray_manager();
  static GdkFilterReturn on_x_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  Changed changed_;
  bool status_notifier_host_ = false;
  bool tray_manager_ = false;
  bool reported_ = false;
  bool last_reported_ = false;

  guint name_watch_ = 0;
  Ref<GDBusConnection> bus_;
  Ref<GCancellable> asking_;
  guint watcher_signals_ = 0;

  bool x11_ = false;
  unsigned long selection_ = 0;  // Atom of _NET_SYSTEM_TRAY_S<n>
  unsigned long manager_ = 0;    // Atom of MANAGER
  unsigned long owner_ = 0;      // Window owning the selection, or None
};

}  // namespace shell::gtk
