// What a launch that runs starts before it loads the GUI part: the loader
// then spends a tenth of a second mapping and binding the toolkit and the
// engine on one core, while what is started here runs on another.
#pragma once

#include <string>

#include "launch/gui_start.h"

namespace launch {

// Starts the run of bubblewrap that tells whether the page's sandbox can
// start, for the engine of the program named `identifier`, and notes it in
// `start` for the GUI part to take over. Nothing without a display.
void start_for_gui(const std::string& identifier, GuiStart& start);

}  // namespace launch
