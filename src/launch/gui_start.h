// The one call from the launcher (main.cpp) into the program's GUI part, a
// module it loads only when this launch is the one that runs. Both sides are
// built together; kGuiAbi still guards a tree whose two files were mixed.
#pragma once

#include "shell/prestart.h"

namespace launch {

inline constexpr int kGuiAbi = 2;
// The module's only exported symbol.
inline constexpr const char* kGuiEntry = "pellix_studio_gui_main";
// Its file name, in the folder the build gives as PELLIX_GUI_FOLDER.
inline constexpr const char* kGuiFile = "pellix-studio-gui.so";

// What the launcher decided before loading the GUI.
struct GuiStart {
  int abi = kGuiAbi;
  // False when a running program holds the single-instance name but did not
  // answer the hand-over: asking it again would only wait as long once more.
  bool claim_single_instance = true;
  // What the launcher started for the GUI part to take over.
  shell::Prestart prestart;
};

using GuiEntry = int (*)(const GuiStart*);

}  // namespace launch
