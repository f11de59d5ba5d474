// Start-up and assembly of the whole program.
#pragma once

#include "shell/prestart.h"

namespace app {

// What the launch decided before the program's own start.
struct Start {
  // False when a running program already failed to answer this launch's
  // hand-over: the program then starts without asking it again.
  bool claim_single_instance = true;
  // What the launcher started for the platform layer.
  shell::Prestart prestart;
};

// Assembles the application and hands the main thread to the event loop.
// Does not return while the program runs; the process ends from inside it.
[[noreturn]] void run(const Start& start);

}  // namespace app
