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
#include <system_error>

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

}  // namespace

base::Result<void> launch_browser(std::string_view address) {
  const std::string uri(address);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  base::Error failure(error != nullptr ? error->message : "no application opens this address");
  g_clear_error(&error);
  return std::unexpected(failure);
}

base::Result<void> launch_mail(std::string_view address) {
  // The address travels as one argument vector element and no shell ever
  // sees it; standard streams are inherited.
  std::string program = "xdg-open";
  std::string argument(address);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return std::unexpected(system_error(rc));
  }
  auto status = wait_for(pid);
  if (!status) return std::unexpected(status.error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return base::fail("open refused the mail link");
  return {};
}

}  // namespace browser
