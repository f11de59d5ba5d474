// Whether a staged bundle's program starts: it is run once with
// `--check-start` (the whole program loads, then answers as `--version`
// does) before it may replace the running bundle. The package's signature has been
// verified by then, so running it is no new trust; what it may not do is take
// the display, the session or the network, so it gets none of them.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "update/bundle.h"
#include "update/install.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only the start of what the program writes matters.
constexpr size_t kKeepOutput = 4096;
// How much longer than the program's own limit a check run as another user
// may take to report (its start, dropping rights, its report).
constexpr auto kAnswerGrace = std::chrono::seconds(2);

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = fds[0];
  pipe.write = fds[1];
  return true;
}

std::string first_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  return std::string(text.substr(0, text.find('\n')));
}

std::unexpected<base::Error> does_not_start(const std::string& why) {
  return base::fail("the new version does not start: " + why);
}

// Reads from each pipe that poll() found ready, keeping the start of it.
void read_ready(pollfd (&fds)[2], std::string* (&sinks)[2], int& open) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fds[i].fd = -1;
      --open;
      continue;
    }
    std::string& sink = *sinks[i];
    sink.append(buffer, std::min(static_cast<size_t>(n), kKeepOutput - std::min(kKeepOutput, sink.size())));
  }
}

// Whether the child has ended, without collecting it (its process ID, and
// with it the group's, stays taken until then).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

// Reads both pipes until the child has ended and nothing more is waiting in
// them (something it started may hold them open for longer), or until the
// deadline passes or a stop is requested: false then.
bool read_until_ended(pid_t pid, int out_fd, int err_fd, std::string& out, std::string& err,
                      Clock::time_point deadline, const std::stop_token& stop) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  bool ended = false;
  while (true) {
    if (Clock::now() >= deadline || stop.stop_requested()) return false;
    if (open > 0) {
      // Once the child has ended, only what is already there is read.
      const int ready = ::poll(fds, 2, ended ? 0 : 20);
      if (ready > 0) {
        read_ready(fds, sinks, open);
        continue;
      }
      if (ready < 0 && errno != EINTR) return false;
    } else if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended) return true;
    ended = has_ended(pid);
  }
}

// Ends the child and whatever is left of its group (when it has one of its
// own), then collects the child.
int end_child(pid_t pid, ProcessGroup group) {
  if (group == ProcessGroup::own) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

base::Result<std::string> program_answer(const fs::path& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit, std::stop_token stop,
                                         ProcessGroup group) {
  Pipe out;
  Pipe err;
  if (!make_pipe(out) || !make_pipe(err)) return base::fail(std::strerror(errno));

  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Nothing of the session: no display, no bus, no proxy; a program that
  // needs more than PATH and HOME to print its version is not one that starts.
  std::vector<std::string> env_owned;
  const char* path = std::getenv("PATH");
  env_owned.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
  if (const char* home = std::getenv("HOME")) env_owned.push_back(std::string("HOME=") + home);
  std::vector<char*> envp;
  for (auto& entry : env_owned) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  // The standard streams and no other descriptor of the program (the
  // sign-in listener's socket, the session's connections).
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A group of its own, so that whatever it starts ends with it; default
  // signal handling and no blocked signals, whatever this thread has.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  const short in_group = group == ProcessGroup::own ? POSIX_SPAWN_SETPGROUP : 0;
  posix_spawnattr_setflags(&attributes, in_group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, owned[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return base::fail(std::strerror(spawned));
  ::close(out.write);
  ::close(err.write);
  out.write = err.write = -1;

  const auto deadline = Clock::now() + limit;
  std::string output;
  std::string errors;
  const bool ended = read_until_ended(pid, out.read, err.read, output, errors, deadline, stop);
  // Whatever it left running in its group goes with it.
  const int status = end_child(pid, group);
  if (!ended && stop.stop_requested()) return base::fail("update_stopped");
  if (!ended) {
    return base::fail("no answer within " + (limit.count() % 1000 == 0
                                                 ? std::to_string(limit.count() / 1000) + " seconds"
                                                 : std::to_string(limit.count()) + " ms"));
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    return base::fail("ended by signal " + std::to_string(signal) +
                      (name ? std::string(" (SIG") + name + ")" : ""));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = "exit status " + std::to_string(WEXITSTATUS(status));
    if (auto line = first_line(errors); !line.empty()) why += ": " + line;
    return base::fail(why);
  }
  if (output.ends_with('\n')) output.pop_back();
  return output;
}

base::Result<void> check_program_answer(const fs::path& program, const std::vector<std::string>& args,
                                        std::string_view expected, std::chrono::milliseconds limit,
                                        std::stop_token stop) {
  auto answer = program_answer(program, args, limit, stop);
  if (!answer && stop.stop_requested()) return base::fail("update_stopped");
  if (!answer) return does_not_start(answer.error().message());
  if (*answer != expected) {
    return does_not_start("it answers \"" + first_line(*answer) + "\" instead of \"" + std::string(expected) +
                          "\"");
  }
  return {};
}

base::Result<void> new_version_starts(const fs::path& root, std::string_view version, std::stop_token stop) {
  return check_program_answer(root / kLinuxBundleProgram, {"--check-start"},
                              "pellix-studio " + std::string(version), kStartCheckLimit, std::move(stop));
}

namespace {

// Reads what the child that runs the check reports ('+' and the answer, or
// '-' and why not) until it closes its end: true then. False when `deadline`
// passes or a stop is requested first.
bool read_report(int fd, std::string& report, Clock::time_point deadline, const std::stop_token& stop) {
  pollfd ready{fd, POLLIN, 0};
  while (true) {
    if (stop.stop_requested()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    report.append(buffer, static_cast<size_t>(n));
  }
}

// The child's part: enters `root` with this process's rights (so the user
// needs none on the folders above it, and a path through this process's open
// folders serves as well), drops every right beyond the user's, and runs the
// bundle's program with `argument` in this process's group, which the parent
// ends as a whole.
[[noreturn]] void answer_in_child(const fs::path& root, const passwd& entry, int report_fd,
                                  const std::string& argument) {
  std::string report;
  const bool same_user = entry.pw_uid == ::geteuid();
  if (::chdir(root.c_str()) != 0 ||
      (!same_user && (::initgroups(entry.pw_name, entry.pw_gid) != 0 || ::setgid(entry.pw_gid) != 0 ||
                      ::setuid(entry.pw_uid) != 0 || ::setuid(0) == 0))) {
    report = std::string("-could not run it as the user: ") + std::strerror(errno);
  } else {
    if (!same_user) ::setenv("HOME", entry.pw_dir, 1);
    auto answer = program_answer(fs::path(".") / kLinuxBundleProgram, {argument}, kStartCheckLimit, {},
                                 ProcessGroup::callers);
    report = answer ? "+" + *answer : "-" + answer.error().message();
  }
  if (::write(report_fd, report.data(), report.size()) < 0) {
    // The parent then reports that the check ended early.
  }
  ::_exit(0);
}

}  // namespace

base::Result<std::string> bundle_answer_as(const fs::path& root, uid_t user, const std::string& argument,
                                           std::stop_token stop) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> strings(16384);
  if (::getpwuid_r(user, &entry, strings.data(), strings.size(), &found) != 0 || found == nullptr) {
    return base::fail("no such user: " + std::to_string(user));
  }
  Pipe report;
  if (!make_pipe(report)) return base::fail(std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) return base::fail(std::strerror(errno));
  if (pid == 0) {
    // A group of its own, which this process may end whatever becomes of it.
    ::setpgid(0, 0);
    answer_in_child(root, entry, report.write, argument);
  }
  ::setpgid(pid, pid);
  ::close(report.write);
  report.write = -1;
  // The child ends its program at the limit; once it runs as the user, the
  // user may stop it, and then the deadline here ends it.
  std::string text;
  const bool reported = read_report(report.read, text, Clock::now() + kStartCheckLimit + kAnswerGrace, stop);
  // Whatever is left in the group goes, answered or not: the child is not
  // collected yet, so the group's ID is still its own.
  ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (!reported && stop.stop_requested()) return base::fail("update_stopped");
  if (!reported)
    return base::fail("no answer within " + std::to_string(kStartCheckLimit.count()) + " seconds");
  if (got != pid) return base::fail(std::string("could not wait for the check: ") + std::strerror(errno));
  if (text.starts_with('+')) return text.substr(1);
  if (text.starts_with('-')) return base::fail(text.substr(1));
  return base::fail("its check ended early");
}

base::Result<void> new_version_starts_as(const fs::path& root, std::string_view version, uid_t user,
                                         std::stop_token stop) {
  const std::string expected = "pellix-studio " + std::string(version);
  auto answer = bundle_answer_as(root, user, "--check-start", std::move(stop));
  if (!answer) return does_not_start(answer.error().message());
  if (*answer != expected) {
    return does_not_start("it answers \"" + first_line(*answer) + "\" instead of \"" + expected + "\"");
  }
  return {};
}

}  // namespace update
