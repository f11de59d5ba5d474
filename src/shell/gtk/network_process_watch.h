// Follows the engine's network process, a child of this process, and tells
// when it ends: the engine does not, and the next process it starts knows
// nothing of the cookie store or the pinned certificate until told.
// Main thread only; the search for the process runs on a worker thread and
// answers through the main loop.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gobject.h"

namespace shell::gtk {

// One process as /proc shows it.
struct ChildProcess {
  pid_t pid = 0;
  std::string name;                // the command name, the kernel's first 15 bytes
  bool ended = false;              // ended and not reaped yet (a zombie)
  unsigned long long started = 0;  // clock ticks since boot
};

// The kernel's clock for process start times: ticks since boot.
unsigned long long ticks_since_boot();

// The process `pid` as /proc shows it now; nullopt once it is gone.
std::optional<ChildProcess> read_process(pid_t pid);

// This process's children, every thread's. Any thread.
std::vector<ChildProcess> list_children();

// What the watch asks of the system; tests give their own.
struct ProcessSystem {
  // Called on a worker thread.
  std::function<std::vector<ChildProcess>()> children = list_children;
  std::function<std::optional<ChildProcess>(pid_t)> read = read_process;
  // A descriptor that becomes readable when the process ends, or -1 with
  // errno set (pidfd_open).
  std::function<int(pid_t)> open_pidfd;
  // Where no descriptor can be had: how often the process is looked at.
  unsigned poll_ms = 250;
};

// The system's own: pidfd_open(2) and /proc.
ProcessSystem system_processes();

class NetworkProcessWatch {
 public:
  // Before the engine starts its network process: the watch follows only
  // processes started from now on (a program that replaced itself, a
  // restart into an update, inherits its old children). `ended` is called
  // from the main loop, once for each process that ends, and may arm()
  // again.
  explicit NetworkProcessWatch(std::function<void()> ended, ProcessSystem system = system_processes());
  ~NetworkProcessWatch();
  NetworkProcessWatch(const NetworkProcessWatch&) = delete;
  NetworkProcessWatch& operator=(const NetworkProcessWatch&) = delete;

  // Looks for the network process if none is followed, and follows it once
  // found; one that ended before it was found is reported too.
  void arm();
  bool armed() const { return followed_.has_value(); }

 private:
  using Identity = std::pair<pid_t, unsigned long long>;  // a pid and its start
  void search();
  static void on_listed(GObject*, GAsyncResult* result, gpointer self);
  void choose(const std::vector<ChildProcess>& children);
  void follow(const ChildProcess& child);
  void end();
  static gboolean on_readable(gint fd, GIOCondition, gpointer self);
  static gboolean on_poll(gpointer self);

  std::function<void()> ended_;
  ProcessSystem system_;
  unsigned long long since_;
  std::optional<ChildProcess> followed_;
  int pidfd_ = -1;
  guint source_ = 0;
  // Ended processes already reported, while they wait to be reaped.
  std::vector<Identity> reported_;
  bool searching_ = false;
  bool search_again_ = false;
  Ref<GCancellable> cancellable_;
};

}  // namespace shell::gtk
