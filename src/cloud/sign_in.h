// The desktop sign-in: the cloud's login page opens in the system browser,
// which comes back to a one-shot listener on 127.0.0.1 with a one-time code;
// the window then gets the verifier cookie and the cloud's app-signin page.
//
// Thread rules: the flow runs on the application's async runtime, on a strand
// of its own; `abort` on its handle may be called from any thread. The
// verifier never leaves the process except into the window's cookie store.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "cloud/cloud.h"

namespace cloud::window {

using Clock = std::chrono::steady_clock;

// The bounds of the sign-in's waits. The program runs with these values;
// tests shorten them to exercise expiry without waiting for it.
struct SignInLimits {
  // From the moment the browser was opened until a valid callback.
  Clock::duration callback_wait = std::chrono::seconds(600);
  // To read one loopback request, headers included (and again to answer it).
  Clock::duration read_limit = std::chrono::seconds(5);
  // Loopback connections read side by side; past this many the oldest is
  // closed, so a flood cannot use up descriptors and a fresh one is read.
  size_t connections = 64;
  // Checks that the verifier cookie has reached the store, and their spacing.
  int cookie_checks = 40;
  Clock::duration cookie_interval = std::chrono::milliseconds(50);
};

// Reading a loopback request stops once more than this many bytes are in.
inline constexpr size_t kMaxRequestBytes = 8192;
inline constexpr const char* kSignInCookie = "__Host-pellix_op_desktop";

// Serves `acceptor` until a valid callback arrives and returns its code.
// Connections are read side by side, each within its own read limit, so idle
// or slow ones never hold back the browser's callback. Each request is
// answered and closed: the first valid callback with a 303 to the cloud's
// signed-in page, anything else (stray paths, stale state, requests that never
// end or run past the size cap, a second valid callback) with a 400, and the
// wait goes on. Fails with "cloud_sign_in_expired" once `limits.callback_wait`
// has passed, or with the accept error that ended the loop. Whichever way it
// ends (an abort included), every connection it accepted is closed and every
// coroutine it started has ended before it completes. Every descriptor it
// opens is close-on-exec, so no program the process starts inherits one.
asio::awaitable<base::Result<std::string>> wait_for_callback(asio::ip::tcp::acceptor& acceptor,
                                                             std::string base_address, std::string state,
                                                             std::string origin, SignInLimits limits);

// The whole flow for the window `label`, started by a navigation to
// `login_url`. Returns the error the task reports.
asio::awaitable<base::Result<void>> sign_in(std::shared_ptr<Cloud> cloud, std::string label,
                                            std::string login_url, SignInLimits limits = {});

// Starts the flow as a task on the application's runtime. The task prints
// "cloud_sign_in_failed: {message}" if it fails; once aborted through the
// returned handle it stops at its next suspension point, closes its listener
// and prints nothing.
std::shared_ptr<SignInTask> start_sign_in(std::shared_ptr<Cloud> cloud, std::string login_url,
                                          std::string label, SignInLimits limits = {});

}  // namespace cloud::window
