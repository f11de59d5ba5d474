// The privileged installation on Linux: pkexec, which asks the desktop's
// authentication agent for an administrator's password, runs the bundle's
// update helper. Arguments go to it as separate argv elements; the package
// goes to it as its standard input (pkexec passes on nothing else), from the
// program's own file with no name, which the helper copies before it checks it.
// Its standard output is a pipe this side holds and closes to stop it (once
// it runs as root, no signal of this program reaches it); its standard error
// is read for its reason when it fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/environment.h"
#include "update/install.h"

namespace update {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the stop token, and how long a stopped prompt
// has to end before it gets SIGKILL.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kGrace = std::chrono::milliseconds(700);
// Only the end of what the prompt and the helper write matters.
constexpr size_t kKeepErrors = 4096;
constexpr std::string_view kHelperFailed = "update_helper_failed: ";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct PipeEnds {
  int read = -1;
  int write = -1;
  ~PipeEnds() {
    close_fd(read);
    close_fd(write);
  }
};

bool make_pipe(PipeEnds& ends) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ends.read = fds[0];
  ends.write = fds[1];
  return true;
}

// The child's state: still running, ended with a status, or unknown (the
// wait itself failed, which counts as a failure, never as success).
struct Waited {
  bool ended = false;
  int status = 0;
  int error = 0;
};

Waited collect(pid_t pid, int options) {
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
  }
  if (got == pid) return {true, status, 0};
  if (got < 0) return {true, 0, errno};
  return {};
}

// Keeps the end of what arrives on `fd` (non-blocking) in `text`.
void drain(int fd, std::string& text) {
  char buffer[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kKeepErrors) text.erase(0, text.size() - kKeepErrors);
  }
}

// The helper's reason, from its one line on standard error, if it wrote one.
std::string helper_reason(std::string_view errors) {
  const size_t at = errors.rfind(kHelperFailed);
  if (at == std::string_view::npos || (at != 0 && errors[at - 1] != '\n')) return "";
  std::string_view line = errors.substr(at + kHelperFailed.size());
  return std::string(line.substr(0, line.find('\n')));
}

// Ends the prompt: the helper ends by itself once its standard output is
// closed; the prompt (while it still runs as this user) by SIGTERM, then
// SIGKILL. What does not end within the grace is collected by a thread of
// its own, so the caller returns at once and nothing is left unreaped.
void end_prompt(pid_t pid, int& channel) {
  close_fd(channel);
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kGrace;
  while (Clock::now() < deadline) {
    if (collect(pid, WNOHANG).ended) return;
    std::this_thread::sleep_for(kPoll);
  }
  ::kill(pid, SIGKILL);
  if (collect(pid, WNOHANG).ended) return;
  std::thread([pid] { collect(pid, 0); }).detach();
}

}  // namespace

std::vector<std::string> helper_arguments(const NewVersion& update, const std::filesystem::path& bundle) {
  return {"install", bundle.string(), std::string(update.version), std::string(update.signature),
          std::to_string(::getpid())};
}

base::Result<void> run_elevated(const std::filesystem::path& elevator, const std::vector<std::string>& args,
                                int input, std::stop_token stop) {
  std::vector<std::string> owned{elevator.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  PipeEnds channel;
  PipeEnds errors;
  if (!make_pipe(channel) || !make_pipe(errors)) return base::fail("update_elevation_unavailable");
  ::fcntl(errors.read, F_SETFL, O_NONBLOCK);
  // The child gets the standard streams and no other descriptor of the program.
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return base::fail("update_elevation_unavailable");
  bool ready = true;
  if (input >= 0) {
    // Read from its start: the descriptor's offset is shared with the child.
    ready = ::lseek(input, 0, SEEK_SET) == 0 &&
            ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO) == 0;
  }
  ready = ready && ::posix_spawn_file_actions_adddup2(&actions, channel.write, STDOUT_FILENO) == 0 &&
          ::posix_spawn_file_actions_adddup2(&actions, errors.write, STDERR_FILENO) == 0 &&
          ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
  // The user's environment, not the one the program gives its engine.
  auto user = base::user_environment();
  pid_t pid = 0;
  const bool spawned = ready && ::posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, argv.data(),
                                              base::environment_pointers(user).data()) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return base::fail("update_elevation_unavailable");
  close_fd(channel.write);
  close_fd(errors.write);

  std::string written;
  Waited waited;
  while (!(waited = collect(pid, WNOHANG)).ended) {
    if (stop.stop_requested()) {
      end_prompt(pid, channel.read);
      return base::fail("update_stopped");
    }
    pollfd err{errors.read, POLLIN, 0};
    ::poll(&err, 1, static_cast<int>(kPoll.count()));
    drain(errors.read, written);
  }
  drain(errors.read, written);
  if (waited.error != 0) {
    return base::fail(std::string("update_elevation_refused: could not wait for the helper: ") +
                      std::strerror(waited.error));
  }
  // pkexec answers 126 when the user dismissed the prompt and 127 when the
  // authentication failed; the helper's own failures come through as well,
  // with its reason.
  if (!WIFEXITED(waited.status) || WEXITSTATUS(waited.status) != 0) {
    const std::string reason = helper_reason(written);
    return base::fail(reason.empty() ? "update_elevation_refused" : "update_elevation_refused: " + reason);
  }
  return {};
}

base::Result<void> privileged_install(const NewVersion& update, const std::filesystem::path& bundle,
                                      std::stop_token stop) {
  std::vector<std::string> args{update_helper(bundle).string()};
  for (auto& arg : helper_arguments(update, bundle)) args.push_back(std::move(arg));
  return run_elevated("/usr/bin/pkexec", args, update.package.fd(), std::move(stop));
}

}  // namespace update
