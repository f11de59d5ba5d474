// The GUI part's entry point, called by the launcher (main.cpp) once it has
// decided that this launch runs.
#include <cstdio>

#include "app/app.h"
#include "launch/gui_start.h"

extern "C" __attribute__((visibility("default"))) int pellix_studio_gui_main(const launch::GuiStart* start) {
  if (start == nullptr || start->abi != launch::kGuiAbi) {
    std::fputs("gui_unavailable: launcher and GUI part are of different builds\n", stderr);
    return 1;
  }
  app::run({.claim_single_instance = start->claim_single_instance, .prestart = start->prestart});
}
