// Finding and running the program's GUI part: a module in the program's own
// tree, at a fixed place relative to the launcher's executable (never found
// through a search path that the environment could change).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "launch/gui_start.h"

namespace launch {

// <folder of /proc/self/exe>/PELLIX_GUI_FOLDER/kGuiFile, if it is a readable file.
base::Result<std::filesystem::path> gui_module();

// Loads the module and calls its entry point; returns its exit status, or an
// error (a missing or unloadable module) with the loader's message.
base::Result<int> run_gui(const std::filesystem::path& module, const GuiStart& start);

}  // namespace launch
