// Linux launchers: the desktop's URI handlers. Web addresses go through GIO's
// default-handler lookup (the user's x-scheme-handler/http(s) choice); mail
// links through xdg-open, which finds the user's mail client the same way.
#include <gio/gio.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/environment.h"
#include "browser/launch.h"

namespace browser {
namespace {

base::Error system_error(int code) {
  return base::Error(std::system_category().message(code));
}

// Waits for `pid`, riding out signals that interrupt the wait.
base::Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
  return status;
}

// Starts `argv` with the program's standard streams and nothing else: every
// other descriptor (the sign-in listener, a callback connection, files) is
// closed in the child, so no socket outlives the program's own copy in a
// mail client that keeps running.
base::Result<pid_t> spawn_bare(char* const argv[]) {
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(system_error(rc));
  int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  auto user = base::user_environment();
  if (rc == 0)
    rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, base::environment_pointers(user).data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(system_error(rc));
  return pid;
}

// A launch context that gives the handler the user's environment, not the
// one the program gives its engine.
GAppLaunchContext* user_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  gchar** current = g_get_environ();
  for (gchar** entry = current; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    g_app_launch_context_unsetenv(context, std::string(variable.substr(0, variable.find('='))).c_str());
  }
  g_strfreev(current);
  for (const auto& entry : base::user_environment()) {
    const auto equals = entry.find('=');
    g_app_launch_context_setenv(context, entry.substr(0, equals).c_str(), entry.c_str() + equals + 1);
  }
  return context;
}

}  // namespace

base::Result<void> launch_browser(std::string_view address) {
  // GIO starts the handler with every descriptor but the standard streams closed.
  const std::string uri(address);
  GAppLaunchContext* context = user_launch_context();
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error) != FALSE;
  g_object_unref(context);
  if (launched) return {};
  base::Error failure(error != nullptr ? error->message : "no application opens this address");
  g_clear_error(&error);
  return std::unexpected(failure);
}

base::Result<void> launch_mail(std::string_view address, Refusal on_refused) {
  // The address travels as one argument vector element and no shell ever
  // sees it; standard streams are inherited.
  std::string program = "xdg-open";
  std::string argument(address);
  char* argv[] = {program.data(), argument.data(), nullptr};
  auto pid = spawn_bare(argv);
  if (!pid) return std::unexpected(pid.error());
  // xdg-open may run the mail client in the foreground and return only when
  // the user closes it: its exit is awaited on a thread of its own, never by
  // the caller (the navigation callback on the main thread).
  std::thread([pid = *pid, on_refused = std::move(on_refused)] {
    auto status = wait_for(pid);
    if (!on_refused) return;
    if (!status) {
      on_refused(status.error());
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      on_refused(base::Error("open refused the mail link"));
    }
  }).detach();
  return {};
}

}  // namespace browser
