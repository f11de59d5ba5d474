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

enum class Binding {
  lazy,  // each function when first called, as for a program linked with them
  now,   // everything at once: a library or symbol missing fails the load
};

// Loads the module and finds its entry point; the error (a missing or
// unloadable module) carries the loader's message.
base::Result<GuiEntry> load_gui(const std::filesystem::path& module, Binding binding);

// Loads the module and calls its entry point; returns its exit status.
base::Result<int> run_gui(const std::filesystem::path& module, const GuiStart& start);

}  // namespace launch
