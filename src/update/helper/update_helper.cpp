// pellix-studio-update-helper install BUNDLE VERSION SIGNATURE < PACKAGE
//
// Run by the program through pkexec when the user may not change the bundle's
// folder: installs the package it reads on its standard input in place of
// BUNDLE, trusting nothing the user could still change. It copies the package
// into a file of its own, verifies it against the public key built into it,
// unpacks it into a staging folder of its own beside the bundle, checks that
// the new program starts (run as the user who asked, never as root) and swaps
// it in as an ordinary update does. Exit status 0 on success, 1 on failure
// (with one line on stderr).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/report.h"
#include "pellix/settings.h"
#include "update/install.h"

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

}  // namespace

int main(int argc, char** argv) {
  // The helper ends with the program that asked for it: a quit during the
  // installation leaves nothing to swap in afterwards.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const pid_t requester = ::getppid();
  if (requester == 1) return fail("update_stopped");
  if (argc != 5 || std::string_view(argv[1]) != "install") {
    return fail("usage: pellix-studio-update-helper install BUNDLE VERSION SIGNATURE < PACKAGE");
  }
  update::HelperRequest request;
  request.bundle = argv[2];
  request.version = argv[3];
  request.signature = argv[4];
  request.public_key = pellix::settings::updater_pubkey;
  request.package_in = STDIN_FILENO;
  request.requester = requester;
  request.user = asking_user();
  if (auto installed = update::helper_install(request); !installed) return fail(installed.error().message());
  return 0;
}
