#include "shell/gtk/sandbox.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

namespace shell::gtk {
namespace {

// Where the engine runs them from (its build fixes these paths).
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// Test builds only: PELLIX_TEST_BWRAP names another program to probe in
// place of bubblewrap, so the end-to-end tests can play a machine where it
// fails (a missing file, or a script that fails as bubblewrap does without
// user namespaces). The engine itself is not affected.
std::string bubblewrap_to_probe() {
#if defined(PELLIX_TEST_HOOKS)
  if (const char* other = g_getenv("PELLIX_TEST_BWRAP"); other != nullptr && *other != '\0') return other;
#endif
  return kBubblewrap;
}

// The first line of what the program said, without its trailing blanks.
std::string first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The system's time zone file, which the engine binds on its own.
std::optional<std::string> zone_file() {
  char resolved[PATH_MAX];
  if (::realpath("/etc/localtime", resolved) == nullptr) return std::nullopt;
  const std::string_view path(resolved);
  if (!path.starts_with("/usr/share/zoneinfo/")) return std::nullopt;
  return std::string(path);
}

// What the engine asks of bubblewrap for both kinds of run, without the
// folders it binds only where they exist ("-try"): those cannot fail.
std::vector<std::string> common_arguments(const std::string& bubblewrap, const std::string& cache) {
  std::vector<std::string> argv = {bubblewrap,      "--die-with-parent",
                                   "--unshare-uts", "--ro-bind",
                                   "/etc",          "/etc",
                                   "--dev",         "/dev",
                                   "--proc",        "/proc",
                                   "--tmpfs",       "/tmp",
                                   "--unsetenv",    "TMPDIR",
                                   "--dir",         cache,
                                   "--setenv",      "XDG_RUNTIME_DIR",
                                   cache,           "--symlink",
                                   "../run",        "/var/run",
                                   "--symlink",     "../tmp",
                                   "/var/tmp"};
  for (const char* folder : {"/sys/block", "/sys/bus", "/sys/class", "/sys/dev", "/sys/devices"}) {
    argv.insert(argv.end(), {"--ro-bind", folder, folder});
  }
  // What the bus proxy needs to run.
  for (const char* folder : {"/usr/share", "/lib", "/usr/lib", "/lib64", "/usr/lib64"}) {
    argv.insert(argv.end(), {"--ro-bind-try", folder, folder});
  }
  argv.push_back("--unshare-pid");
  if (auto zone = zone_file()) argv.insert(argv.end(), {"--ro-bind", *zone, *zone});
  argv.insert(argv.end(), {"--ro-bind", kDbusProxy, kDbusProxy});
  return argv;
}

// The bus proxy's run: its own IPC namespace. (The engine also binds its
// own folders under the cache, which it has just made and owns.)
std::vector<std::string> proxy_arguments(const std::string& bubblewrap, const std::string& cache) {
  auto argv = common_arguments(bubblewrap, cache);
  argv.insert(argv.end(), {"--unshare-ipc", "--", kDbusProxy, "--version"});
  return argv;
}

// The web process's run: its own network namespace. The proxy stands in
// for the web process, which cannot run without the engine.
std::vector<std::string> web_arguments(const std::string& bubblewrap, const std::string& cache) {
  auto argv = common_arguments(bubblewrap, cache);
  argv.insert(argv.end(), {"--unshare-net", "--", kDbusProxy, "--version"});
  return argv;
}

// Both runs' namespaces at once. Where this starts, each run alone starts
// too (it asks no less of the system than either), so one run answers for
// both in the usual case, at half the cost to the start; only where it fails
// do the two runs tell whether the engine's own would.
std::vector<std::string> both_arguments(const std::string& bubblewrap, const std::string& cache) {
  auto argv = common_arguments(bubblewrap, cache);
  argv.insert(argv.end(), {"--unshare-ipc", "--unshare-net", "--", kDbusProxy, "--version"});
  return argv;
}

}  // namespace

SandboxProbe::SandboxProbe(std::string cache_folder)
    : bubblewrap_(bubblewrap_to_probe()),
      cache_folder_(std::move(cache_folder)),
      started_(std::chrono::steady_clock::now()) {
  start(runs_[0], both_arguments(bubblewrap_, cache_folder_));
}

SandboxProbe::SandboxProbe(std::string cache_folder, const Prestart& started)
    : bubblewrap_(bubblewrap_to_probe()),
      cache_folder_(std::move(cache_folder)),
      started_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(started.sandbox_probe_started_ns))) {
  runs_[0].pid = started.sandbox_probe_pid;
  runs_[0].error_output = started.sandbox_probe_errors;
}

Prestart SandboxProbe::hand_off() {
  Run& run = runs_[0];
  Prestart started{
      .sandbox_probe_pid = std::exchange(run.pid, -1),
      .sandbox_probe_errors = std::exchange(run.error_output, -1),
      .sandbox_probe_started_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(started_.time_since_epoch()).count()};
  // Ended runs are the taker's to judge: it is not reaped yet.
  return started;
}

SandboxProbe::~SandboxProbe() {
  for (auto& run : runs_) abandon(run);
}

void SandboxProbe::start(Run& run, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    run.spawn_error = std::string("cannot run: ") + g_strerror(errno);
    return;
  }
  // posix_spawn, not fork: copying the page tables of a process that has
  // just loaded the toolkit and the engine costs the start milliseconds
  // that a spawn sharing them until the exec does not.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, error_pipe[1], STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A group of its own, so that abandoning the run ends everything it
  // started too; signals as a freshly started program has them.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(error_pipe[1]);
  if (failed != 0) {
    ::close(error_pipe[0]);
    run.spawn_error = failed == ENOENT ? "is missing" : std::string("cannot run: ") + g_strerror(failed);
    return;
  }
  run.pid = pid;
  run.error_output = error_pipe[0];
  ::fcntl(run.error_output, F_SETFL, ::fcntl(run.error_output, F_GETFL) | O_NONBLOCK);
}

bool SandboxProbe::wait_for_runs(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    bool all_ended = true;
    for (auto& run : runs_) {
      if (run.pid < 0 || run.status) continue;
      int status = 0;
      const pid_t ended = ::waitpid(run.pid, &status, WNOHANG);
      if (ended == run.pid || (ended < 0 && errno == ECHILD)) {
        run.status = ended == run.pid ? status : -1;
      } else {
        all_ended = false;
      }
    }
    if (all_ended) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Bubblewrap answers in milliseconds: a short nap between looks costs
    // the start nothing it would notice.
    const auto nap =
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(2), deadline - now);
    std::this_thread::sleep_for(nap);
  }
}

std::optional<std::string> SandboxProbe::judge(Run& run) const {
  if (run.pid < 0) return bubblewrap_ + " " + run.spawn_error;
  if (run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) return std::nullopt;
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = ::read(run.error_output, buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<size_t>(got));
    if (said.size() > 4096) break;
  }
  const std::string line = first_line(said);
  return line.empty() ? bubblewrap_ + " failed" : line;
}

void SandboxProbe::abandon(Run& run) {
  if (run.error_output >= 0) ::close(std::exchange(run.error_output, -1));
  if (run.pid < 0 || run.status) return;
  // The whole group: bubblewrap's first process in the new namespace
  // outlives a kill of bubblewrap alone. A run that hangs in the kernel ends
  // only when the kernel lets it: the main loop reaps it then, whenever that
  // is. Not reaped yet, so its group cannot be anyone else's.
  ::kill(-run.pid, SIGKILL);
  g_child_watch_add(
      run.pid, +[](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
  run.status = -1;
}

std::optional<std::string> SandboxProbe::answer() {
  const auto deadline = started_ + kDeadline;
  if (!wait_for_runs(deadline)) return "timed out";
  if (!judge(runs_[0])) return std::nullopt;
  // Asked for both namespaces at once, the system refused: the engine asks
  // for one at a time, which may still work.
  abandon(runs_[0]);
  runs_[0] = Run{};
  start(runs_[0], proxy_arguments(bubblewrap_, cache_folder_));
  start(runs_[1], web_arguments(bubblewrap_, cache_folder_));
  if (!wait_for_runs(deadline)) return "timed out";
  for (auto& run : runs_) {
    if (auto reason = judge(run)) return reason;
  }
  return std::nullopt;
}

const std::optional<std::string>& SandboxProbe::unavailable() {
  if (answered_) return reason_;
  answered_ = true;
  reason_ = answer();
  for (auto& run : runs_) abandon(run);
  return reason_;
}

}  // namespace shell::gtk
