// What a launcher starts for the platform layer before it loads the part of
// the program that holds the toolkit and the engine, as plain values that
// cross into that part. On Linux: the run of bubblewrap that tells whether
// the page's sandbox can start, which then runs while that part loads.
// Other platforms start nothing.
#pragma once

#include <cstdint>

namespace shell {

struct Prestart {
  int sandbox_probe_pid = -1;                 // -1: none was started
  int sandbox_probe_errors = -1;              // the run's standard error, read end
  std::int64_t sandbox_probe_started_ns = 0;  // on the steady clock
};

}  // namespace shell
