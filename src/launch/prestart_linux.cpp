#include "launch/prestart_linux.h"

#include "launch/hand_over_linux.h"
#include "shell/gtk/cache_folder.h"
#include "shell/gtk/sandbox.h"

namespace launch {

void start_for_gui(const std::string& identifier, GuiStart& start) {
  if (!has_display()) return;
  // The folder the GUI part will name as the engine's cache folder, which
  // the engine's sandbox makes.
  shell::gtk::SandboxProbe probe(shell::gtk::own_cache_folder(identifier).string());
  const auto run = probe.hand_off();
  start.sandbox_probe_pid = run.pid;
  start.sandbox_probe_errors = run.error_output;
  start.sandbox_probe_started_ns = run.started_ns;
}

}  // namespace launch
