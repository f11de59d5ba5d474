// The privileged replacement on Linux: pkexec, which asks the desktop's
// authentication agent for an administrator's password, runs the bundle's
// update helper. Arguments go to it as separate argv elements.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "update/install.h"

extern char** environ;

namespace update {

base::Result<void> run_elevated(const std::filesystem::path& elevator, const std::vector<std::string>& args) {
  std::vector<std::string> owned{elevator.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child gets the standard streams and no other descriptor of the program.
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return base::fail("update_elevation_unavailable");
  pid_t pid = 0;
  const bool spawned = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
                       ::posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return base::fail("update_elevation_unavailable");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail("update_elevation_lost");
  }
  // pkexec answers 126 when the user dismissed the prompt and 127 when the
  // authentication failed; the helper's own failures come through as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail("update_elevation_refused");
  return {};
}

base::Result<void> privileged_replace(const std::filesystem::path& source,
                                      const std::filesystem::path& bundle) {
  return run_elevated("/usr/bin/pkexec", {update_helper(bundle).string(), source.string(), bundle.string()});
}

}  // namespace update
