// pellix-studio-update-helper install BUNDLE VERSION SIGNATURE REQUESTER < PACKAGE
//
// Run by the program through pkexec when the user may not change the bundle's
// folder: installs the package it reads on its standard input in place of
// BUNDLE, trusting nothing the user could still change. It copies the package
// into a file of its own, verifies it against the public key built into it,
// unpacks it into a staging folder of its own beside the bundle, checks that
// the new program starts (run as the user who asked, never as root) and swaps
// it in as an ordinary update does. Exit status 0 on success, 1 on failure
// (with one line on stderr).
//
// REQUESTER is the process ID of the program that asked: it must be the
// helper's parent at the start and at the swap. The program holds the other
// end of the pipe that is the helper's standard output; once that end closes
// (the program ended, or stopped the update), the helper stops at whatever
// step it is in: it ends the new program's start check, puts the old bundle
// back if the swap has been made, removes its staging folder and exits.
// Signals cannot do this: once the helper runs as root, the program may no
// longer send it any, and a death signal the helper set for itself would end
// it before it could end its start check and clean up.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/report.h"
#include "pellix/settings.h"
#include "update/install.h"
#include "update/test_hooks.h"

namespace {

// The user pkexec was asked by (it says so in PKEXEC_UID, which no caller can
// set through it); otherwise whoever ran the helper.
uid_t asking_user() {
  if (const char* text = std::getenv("PKEXEC_UID"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(text, &end, 10);
    if (*end == '\0') return static_cast<uid_t>(uid);
  }
  return ::getuid();
}

int fail(const std::string& message) {
  base::report("update_helper_failed", message);
  return 1;
}

// A process ID in decimal, or 0.
pid_t parse_pid(std::string_view text) {
  char* end = nullptr;
  const std::string owned(text);
  const long pid = std::strtol(owned.c_str(), &end, 10);
  return !owned.empty() && *end == '\0' && pid > 1 ? static_cast<pid_t>(pid) : 0;
}

// Whether the program has closed its end of the helper's standard output
// (waiting up to `timeout_ms`); a standard output that is no pipe never says so.
bool program_let_go(int timeout_ms) {
  pollfd out{STDOUT_FILENO, 0, 0};
  return ::poll(&out, 1, timeout_ms) > 0 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

// Asks the installation to stop as soon as the program lets go.
class Abandonment {
 public:
  Abandonment() {
    watcher_ = std::jthread([this](std::stop_token done) {
      while (!done.stop_requested()) {
        if (program_let_go(200)) {
          stop_.request_stop();
          return;
        }
      }
    });
  }

  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  std::jthread watcher_;
};

}  // namespace

int main(int argc, char** argv) {
  // Its one line goes to a pipe the program may have closed by then.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 6 || std::string_view(argv[1]) != "install") {
    return fail("usage: pellix-studio-update-helper install BUNDLE VERSION SIGNATURE REQUESTER < PACKAGE");
  }
  const pid_t requester = parse_pid(argv[5]);
  if (requester == 0 || ::getppid() != requester || program_let_go(0)) return fail("update_stopped");
  Abandonment abandonment;
  update::HelperRequest request;
  request.bundle = argv[2];
  request.version = argv[3];
  request.signature = argv[4];
  request.public_key = pellix::settings::updater_pubkey;
  request.package_in = STDIN_FILENO;
  request.requester = requester;
  request.user = asking_user();
  request.stop = abandonment.token();
  request.hooks.between_steps = update::install_test_hooks().between_steps;
  if (auto installed = update::helper_install(request); !installed) return fail(installed.error().message());
  return 0;
}
