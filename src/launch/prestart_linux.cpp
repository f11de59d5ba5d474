#include "launch/prestart_linux.h"

#include "shell/gtk/cache_folder.h"
#include "shell/gtk/display_named.h"
#include "shell/gtk/sandbox.h"

namespace launch {

void start_for_gui(const std::string& identifier, GuiStart& start) {
  if (!shell::gtk::display_named()) return;
  // The folder the GUI part will name as the engine's cache folder, which
  // the engine's sandbox makes.
  shell::gtk::SandboxProbe probe(shell::gtk::own_cache_folder(identifier).string());
  start.prestart = probe.hand_off();
}

}  // namespace launch
