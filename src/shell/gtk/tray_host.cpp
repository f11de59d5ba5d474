/*
 * Follows whether the desktop has somewhere to show a tray icon, from two independent sources: a
 * status-notifier watcher on the session bus that has a host, and, on X11, the window owning the
 * system-tray selection. Each source stores its own finding and then calls report(), which tells
 * the callback only about changes. The bus side goes from the watcher appearing, through its
 * signals, to an asynchronous question; the X11 side is driven by an event filter. Callbacks of
 * both hold a plain pointer to the object, so the destructor has to detach them all.
 */
#include "shell/gtk/tray_host.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <string>
#include <utility>

namespace shell::gtk {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kAskTimeoutMs = 5000;

}  // namespace

// On X11 the callback can already run inside this constructor, through find_tray_manager(), before
// the bus has answered; a watcher's host may then change the result later.
TrayHostWatch::TrayHostWatch(Changed changed) : changed_(std::move(changed)) {
  name_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 &TrayHostWatch::on_watcher_appeared, &TrayHostWatch::on_watcher_vanished,
                                 this, nullptr);
  watch_tray_manager();
}

TrayHostWatch::~TrayHostWatch() {
  stop_asking();
  if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
  if (x11_) gdk_window_remove_filter(nullptr, &TrayHostWatch::on_x_event, this);
}

void TrayHostWatch::report() {
  const bool now = present();
  // The first result is passed on even when it is false; after that a repeated value is dropped.
  if (reported_ && now == last_reported_) return;
  reported_ = true;
  last_reported_ = now;
  if (changed_) changed_(now);
}

// ---------------------------------------------------------- status notifier

void TrayHostWatch::on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                        gpointer self) {
  auto* watch = static_cast<TrayHostWatch*>(self);
  watch->stop_asking();
  watch->bus_ = add_ref(bus);
  // The watcher tells of hosts coming and going by signals of its own, and
  // some also by a property change; either way the property is asked again.
  watch->watcher_signals_ = g_dbus_connection_signal_subscribe(
      bus, owner, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* signal,
          GVariant*, gpointer data) {
        const std::string name = signal;
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered" ||
            (std::string(interface) == "org.freedesktop.DBus.Properties" && name == "PropertiesChanged")) {
          static_cast<TrayHostWatch*>(data)->ask_watcher();
        }
      },
      watch, nullptr);
  watch->ask_watcher();
}

// Also runs when the name has no owner at the start or the bus cannot be reached, so a missing
// watcher is reported as well.
void TrayHostWatch::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* watch = static_cast<TrayHostWatch*>(self);
  watch->stop_asking();
  watch->status_notifier_host_ = false;
  watch->report();
}

void TrayHostWatch::stop_asking() {
  if (asking_) g_cancellable_cancel(asking_.get());
  asking_.reset();
  // Unsubscribing needs the connection, so bus_ is released last. Cleared fields make a second
  // call harmless.
  if (watcher_signals_ != 0 && bus_) g_dbus_connection_signal_unsubscribe(bus_.get(), watcher_signals_);
  watcher_signals_ = 0;
  bus_.reset();
}

// A watcher may run without any host (a panel that has not started yet, or
// none at all): only its IsStatusNotifierHostRegistered says whether items
// are shown.
void TrayHostWatch::ask_watcher() {
  if (!bus_) return;
  // A newer question cancels the one before it, so a late answer cannot overwrite a fresher one.
  if (asking_) g_cancellable_cancel(asking_.get());
  asking_.reset(g_cancellable_new());
  // The question keeps its own reference to the cancellable, because the reply can arrive after
  // the watch is destroyed; `watch` may be used only once that cancellable is known not to be
  // cancelled.
  struct Ask {
    TrayHostWatch* watch;
    Ref<GCancellable> cancellable;
  };
  auto* ask = new Ask{this, add_ref(asking_.get())};
  g_dbus_connection_call(
      bus_.get(), kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs, asking_.get(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ask> answer(static_cast<Ask*>(data));
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        ErrorPtr error(raw_error);
        // A cancelled question belongs to a watcher (or a watch) that is gone.
        if (g_cancellable_is_cancelled(answer->cancellable.get())) {
          if (reply != nullptr) g_variant_unref(reply);
          return;
        }
        // An error, a timeout or a value that is not a boolean counts as no host.
        bool registered = false;
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) registered = g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        answer->watch->status_notifier_host_ = registered;
        answer->watch->report();
      },
      ask);
}

// ------------------------------------------------------- system-tray manager

// A manager announces itself with a MANAGER message to the root window once
// it owns the selection, and is gone when the owning window is destroyed.
void TrayHostWatch::watch_tray_manager() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  x11_ = true;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  // Each X screen has its own selection: screen 0 gives "_NET_SYSTEM_TRAY_S0".
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  selection_ = XInternAtom(xdisplay, name.c_str(), False);
  manager_ = XInternAtom(xdisplay, "MANAGER", False);
  GdkWindow* root = gdk_get_default_root_window();
  // The new mask is joined to the present one, since setting it alone would drop events GDK
  // already asks for on the root window. Events and filter are in place before the first search,
  // so a manager starting in between is still noticed.
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
  gdk_window_add_filter(nullptr, &TrayHostWatch::on_x_event, this);
  find_tray_manager();
}

void TrayHostWatch::find_tray_manager() {
  GdkDisplay* display = gdk_display_get_default();
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  // The owner can go away between the two requests: its error is expected.
  gdk_x11_display_error_trap_push(display);
  // While the server is grabbed no other client's request is handled, which keeps the owner just
  // read and the request for its destroy event together.
  XGrabServer(xdisplay);
  owner_ = XGetSelectionOwner(xdisplay, selection_);
  if (owner_ != None) XSelectInput(xdisplay, owner_, StructureNotifyMask);
  XUngrabServer(xdisplay);
  XFlush(xdisplay);
  // After an error no destroy event can be counted on for that window, so it is treated as no
  // owner.
  if (gdk_x11_display_error_trap_pop(display) != 0) owner_ = None;
  tray_manager_ = owner_ != None;
  report();
}

GdkFilterReturn TrayHostWatch::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* watch = static_cast<TrayHostWatch*>(self);
  const auto* event = reinterpret_cast<const XEvent*>(xevent);
  // Managers of other selections send the same message; its second data item names the selection,
  // and only the tray's leads to a search.
  if (event->type == ClientMessage && event->xclient.message_type == watch->manager_ &&
      static_cast<unsigned long>(event->xclient.data.l[1]) == watch->selection_) {
    watch->find_tray_manager();
  } else if (event->type == DestroyNotify && watch->owner_ != None &&
             event->xdestroywindow.window == watch->owner_) {
    // Searches again instead of just clearing the flag, as another manager may own the selection
    // by now.
    watch->find_tray_manager();
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace shell::gtk
