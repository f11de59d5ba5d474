#include "shell/gtk/sandbox.h"

#include <unistd.h>

#include <string_view>
#include <vector>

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

}  // namespace

SandboxProbe::SandboxProbe() : bubblewrap_(bubblewrap_to_probe()) {
  // The namespaces and mounts the engine asks bubblewrap for (a new PID,
  // UTS, network and IPC namespace, a fresh /proc and /dev), around a
  // program that is sure to be there: bubblewrap itself.
  std::vector<const char*> argv = {bubblewrap_.c_str(),
                                   "--ro-bind",
                                   "/",
                                   "/",
                                   "--dev",
                                   "/dev",
                                   "--proc",
                                   "/proc",
                                   "--unshare-pid",
                                   "--unshare-uts",
                                   "--unshare-net",
                                   "--unshare-ipc",
                                   "--die-with-parent",
                                   "--",
                                   bubblewrap_.c_str(),
                                   "--version",
                                   nullptr};
  GError* raw_error = nullptr;
  run_.reset(g_subprocess_newv(
      argv.data(),
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &raw_error));
  ErrorPtr error(raw_error);
  if (run_) return;
  spawn_error_ = g_error_matches(error.get(), G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT)
                     ? "is missing"
                     : "cannot run: " + message_of(error.get(), "unknown error");
}

const std::optional<std::string>& SandboxProbe::unavailable() {
  if (answered_) return reason_;
  answered_ = true;
  if (!run_) {
    reason_ = bubblewrap_ + " " + spawn_error_;
    return reason_;
  }
  char* raw_err = nullptr;
  GError* raw_error = nullptr;
  const bool waited =
      g_subprocess_communicate_utf8(run_.get(), nullptr, nullptr, nullptr, &raw_err, &raw_error);
  Text said(raw_err);
  ErrorPtr error(raw_error);
  if (!waited) {
    reason_ = bubblewrap_ + " cannot run: " + message_of(error.get(), "no answer");
  } else if (!g_subprocess_get_if_exited(run_.get()) || g_subprocess_get_exit_status(run_.get()) != 0) {
    const std::string line = first_line(said ? said.get() : "");
    reason_ = line.empty() ? bubblewrap_ + " failed" : line;
  } else if (::access(kDbusProxy, X_OK) != 0) {
    // The engine puts it between the web process and the session bus, and
    // cannot start a web process without it.
    reason_ = std::string(kDbusProxy) + " is missing";
  }
  run_.reset();
  return reason_;
}

}  // namespace shell::gtk
