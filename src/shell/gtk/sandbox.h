// Whether the engine's sandbox for web processes can start on this machine.
//
// The engine runs each web process (the remote page's script) inside
// bubblewrap, with xdg-dbus-proxy between it and the session bus, both by
// the absolute paths below. Where bubblewrap cannot make its namespaces (user
// namespaces switched off, a container that forbids them, a distribution
// that allows them only to programs named in an AppArmor profile), the engine
// cannot start a web process at all and ends the program. So the program runs
// bubblewrap once itself, asking for the namespaces the engine asks for,
// before the first web process starts, and turns the sandbox on only when
// that worked.
//
// Main thread.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "shell/gtk/gobject.h"

namespace shell::gtk {

class SandboxProbe {
 public:
  // Starts bubblewrap in the background; nothing waits for it yet.
  SandboxProbe();
  SandboxProbe(const SandboxProbe&) = delete;
  SandboxProbe& operator=(const SandboxProbe&) = delete;

  // Waits for the answer (once; later calls repeat it): nothing when the
  // sandbox can start, else why not, in a few words.
  const std::optional<std::string>& unavailable();

 private:
  std::string bubblewrap_;
  Ref<GSubprocess> run_;
  std::string spawn_error_;
  bool answered_ = false;
  std::optional<std::string> reason_;
};

}  // namespace shell::gtk
