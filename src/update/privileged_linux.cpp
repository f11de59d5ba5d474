// The privileged installation on Linux: pkexec, which asks the desktop's
// authentication agent for an administrator's password, runs the bundle's
// update helper. Arguments go to it as separate argv elements; the package
// goes to it as its standard input (pkexec passes on nothing else), from the
// program's own file with no name, which the helper copies before it checks it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "update/install.h"

extern char** environ;

namespace update {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the stop token, and how long a stopped prompt
// has to end on SIGTERM before it gets SIGKILL.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kGrace = std::chrono::milliseconds(1000);

// Collects the child if it has ended; its status then.
std::optional<int> ended(pid_t pid) {
  int status = 0;
  pid_t got = 0;
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == pid || got < 0) return status;
  return std::nullopt;
}

// Ends the prompt (and the helper it may have started, where this program
// may still signal it); a helper already running with administrator rights
// checks before its swap that its parent still waits for it, and dies with it.
void end_prompt(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kGrace;
  while (Clock::now() < deadline) {
    if (ended(pid)) return;
    std::this_thread::sleep_for(kPoll);
  }
  ::kill(pid, SIGKILL);
  ended(pid);
}

}  // namespace

std::vector<std::string> helper_arguments(const NewVersion& update, const std::filesystem::path& bundle) {
  return {"install", bundle.string(), std::string(update.version), std::string(update.signature)};
}

base::Result<void> run_elevated(const std::filesystem::path& elevator, const std::vector<std::string>& args,
                                int input, std::stop_token stop) {
  std::vector<std::string> owned{elevator.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child gets the standard streams and no other descriptor of the program.
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return base::fail("update_elevation_unavailable");
  bool ready = true;
  if (input >= 0) {
    // Read from its start: the descriptor's offset is shared with the child.
    ready = ::lseek(input, 0, SEEK_SET) == 0 &&
            ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO) == 0;
  }
  ready = ready && ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
  pid_t pid = 0;
  const bool spawned =
      ready && ::posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return base::fail("update_elevation_unavailable");
  std::optional<int> status;
  while (!(status = ended(pid))) {
    if (stop.stop_requested()) {
      end_prompt(pid);
      return base::fail("update_stopped");
    }
    std::this_thread::sleep_for(kPoll);
  }
  // pkexec answers 126 when the user dismissed the prompt and 127 when the
  // authentication failed; the helper's own failures come through as well.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return base::fail("update_elevation_refused");
  return {};
}

base::Result<void> privileged_install(const NewVersion& update, const std::filesystem::path& bundle,
                                      std::stop_token stop) {
  std::vector<std::string> args{update_helper(bundle).string()};
  for (auto& arg : helper_arguments(update, bundle)) args.push_back(std::move(arg));
  return run_elevated("/usr/bin/pkexec", args, update.package.fd(), std::move(stop));
}

}  // namespace update
