// The one WebKit web context that every window's web view shares, so that
// all windows share one cookie store, cache and network process.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "shell/gtk/gobject.h"

namespace shell::gtk {

// `name` names the program's data and cache folders (its identifier).
// Cookies persist in the data folder. A build that pins a certificate for
// its cloud host trusts exactly that certificate for that host. With
// `sandboxed`, the engine runs its web processes in its sandbox; call before
// any web view exists.
base::Result<Ref<WebKitWebContext>> make_web_context(const std::string& name, bool sandboxed);

// Tells a new network process what the one before it was told: the cookie
// store and the pinned certificate, which the engine does not hand on.
void restore_network_settings(WebKitWebContext* context, const std::string& name);

// Follows the engine's network process, a child of this process, and calls
// `ended` from the main loop when it ends. The engine starts the next one
// when a page needs it: arm() again then.
class NetworkProcessWatch {
 public:
  // Before the engine starts its network process: the watch follows only
  // processes started from now on.
  explicit NetworkProcessWatch(std::function<void()> ended);
  ~NetworkProcessWatch();
  NetworkProcessWatch(const NetworkProcessWatch&) = delete;
  NetworkProcessWatch& operator=(const NetworkProcessWatch&) = delete;

  // Starts following the network process if one runs and none is followed.
  void arm();
  bool armed() const { return pidfd_ >= 0; }

 private:
  static gboolean on_ended(gint fd, GIOCondition, gpointer self);

  std::function<void()> ended_;
  unsigned long long since_;  // clock ticks since boot
  int pidfd_ = -1;
  guint source_ = 0;
};

}  // namespace shell::gtk
