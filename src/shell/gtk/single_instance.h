// One running process per identifier on the desktop, through a unique
// GApplication on the session bus. Main thread only.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace shell::gtk {

class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called with the desktop's activation token of the launch that asked
  // (xdg-activation on Wayland, startup notification on X11; empty when the
  // launch had none).
  using Activate = std::function<void(const std::string& token)>;

  // Registers `identifier` on the session bus. Returns true when this process
  // is the one that runs: it owns the name, or no session bus could be
  // reached. Returns false when another process owns it; that process has
  // then been asked to come forward, with `token`, this launch's activation
  // token. `on_activate` runs (main thread) each time a later launch asks
  // this process to come forward.
  base::Result<bool> claim(const std::string& identifier, const std::string& token, Activate on_activate);

  // Sends what is queued on the bus connection (shared with the process's
  // other users of the session bus) and waits until it has left.
  void flush();

 private:
  static void on_activate_signal(GApplication* application, gpointer self);
  static void on_raise(GSimpleAction* action, GVariant* token, gpointer self);

  GApplication* application_ = nullptr;
  Activate on_activate_;
};

}  // namespace shell::gtk
