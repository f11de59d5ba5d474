// Start-up and assembly of the whole program.
#pragma once

namespace app {

// Assembles the application and hands the main thread to the event loop.
// Does not return while the program runs; the process ends from inside it.
[[noreturn]] void run();

}  // namespace app
