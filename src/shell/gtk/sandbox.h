// Whether the engine's sandbox for web processes can start on this machine.
//
// The engine runs each web process (the remote page's script) inside
// bubblewrap, with xdg-dbus-proxy (itself inside bubblewrap) between it and
// the session bus, both by the absolute paths in sandbox.cpp. Where
// bubblewrap cannot do what the engine asks of it (user namespaces switched
// off, a container without the /sys folders the engine binds, a distribution
// that allows namespaces only to programs named in an AppArmor profile), the
// engine cannot start a web process at all and ends the program. So the
// program runs bubblewrap itself first, asking for the same namespaces and
// the same mounts the engine asks for, and turns the sandbox on only when
// that worked.
//
// One run asking for all of it starts first thing (the launcher starts it
// before it loads the GUI part, and hands it over), long before the first
// web process; only where it fails do the engine's two kinds of run follow,
// one at a time as the engine asks. All are given a deadline: a bubblewrap that hangs (an automount
// that never answers) costs the start at most that, and the page then runs unconfined.
//
// Main thread. No toolkit: the launcher uses it too.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shell/prestart.h"

namespace shell::gtk {

class SandboxProbe {
 public:
  // How long the answer may take, counted from the start.
  static constexpr std::chrono::milliseconds kDeadline{1500};

  // Starts bubblewrap in the background; nothing waits for it yet. The
  // engine's caches are in `cache_folder`, which its sandbox makes.
  explicit SandboxProbe(std::string cache_folder);
  // Takes over the run another probe handed off.
  SandboxProbe(std::string cache_folder, const Prestart& started);
  SandboxProbe(const SandboxProbe&) = delete;
  SandboxProbe& operator=(const SandboxProbe&) = delete;
  // A run still going is ended (and reaped once it has ended).
  ~SandboxProbe();

  // Waits for the answer, no later than the deadline (once; later calls
  // repeat it): nothing when the sandbox can start, else why not, in a few
  // words.
  const std::optional<std::string>& unavailable();

  // Lets go of the run without ending it: pid -1 when it could not start
  // (the taker then starts its own).
  Prestart hand_off();

 private:
  // One bubblewrap run, as the engine makes one of its own.
  struct Run {
    pid_t pid = -1;
    int error_output = -1;  // bubblewrap's standard error
    std::string spawn_error;
    std::optional<int> status;  // once it has ended
  };

  void start(Run& run, const std::vector<std::string>& argv);
  // Waits for every run to end, until `deadline`; false when one did not.
  bool wait_for_runs(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> judge(Run& run) const;
  // Why the engine's sandbox cannot start, once the runs have told.
  std::optional<std::string> answer();
  void abandon(Run& run);

  std::string bubblewrap_;
  std::string cache_folder_;
  std::chrono::steady_clock::time_point started_;
  // The run for both at once; where it failed, the engine's two kinds of
  // run: the bus proxy, and the web process.
  std::array<Run, 2> runs_;
  bool answered_ = false;
  std::optional<std::string> reason_;
};

}  // namespace shell::gtk
