// When a studio window cannot reach the cloud: which failed loads count, the
// program's own page shown in their place, and when the address is tried
// again. The same page says so when the studio stopped unexpectedly (its
// engine process ended, see cloud/recovery.h).
//
// A failed main-frame load of a cloud page (no connection, no name, no
// answer, a server error for the document, an untrusted certificate) shows a
// local page of the program that says why and tries the address again by
// itself: after 2, 4, 8 ... at most 60 seconds, at once when the network
// comes back, the window is shown again or the user reloads it. A certificate failure is tried
// again at most once a minute by the program itself (a reload the user asks
// for tries at once) and has no way past it. Loads that the
// program's own policy stopped (links sent elsewhere, the reserved routes,
// downloads) are not failures.
//
// Thread rules: Retries lives on the main thread (the web view's callbacks);
// the rest are pure functions.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/types.h"

namespace cloud::offline {

// Why the studio cannot be reached, as the page tells the user.
// `stopped`: the studio's page ended unexpectedly (its engine process died
// again soon after the page was brought back).
enum class Cause {
  refused,
  unreachable,
  name_not_found,
  timed_out,
  server_error,
  network,
  certificate,
  stopped
};

// The cause when `event` is a failed load of a page on `origin` that the
// program shows its own page for; nullopt for every other event, for loads
// the program stopped itself and for addresses off the cloud origin.
std::optional<Cause> cause_of(const shell::PageEvent& event, std::string_view origin);

// The wait before the next automatic attempt after `failures` failed loads
// in a row (1 for the first): 2, 4, 8 ... seconds, at most 60; a minute for
// an untrusted certificate.
std::chrono::seconds retry_delay(Cause cause, int failures);

// One sentence, in plain words, saying why the studio cannot be reached.
std::string explain(Cause cause, int status);

struct Page {
  std::string product;            // the program's name
  std::span<const uint8_t> icon;  // its icon, a PNG file
  Cause cause = Cause::network;
  int status = 0;                   // server_error: the answer's status
  std::chrono::seconds retry_in{};  // the next automatic attempt
  std::string address;              // what loads again
  std::string extra_script;         // appended to the page's script (test builds)
};

// The complete HTML document of the page. It requests nothing: the icon and
// the styles are inline and its security policy forbids loading anything. It
// counts down to the next attempt and then replaces itself with the address;
// "Try again" does so at once. A certificate failure has no "Try again". A
// stopped studio has no countdown, only a "Reload" button.
std::string page(const Page& page);

// The failures of one window in a row and what to do about the next event.
class Retries {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // `navigate` loads an address in the window again.
  Retries(std::string origin, Page base, std::function<void(const std::string&)> navigate,
          Now now = Clock::now);

  // The window's page handler: for a failure, or a page whose engine process
  // ended, the page to show instead.
  std::optional<std::string> on_page(const shell::PageEvent& event);

  // Failed loads since the last page that loaded.
  int failures() const { return failures_; }

 private:
  // A failure is showing and an attempt now keeps to the certificate's pace.
  bool may_try_now() const;
  // Loads the address the own page stands for.
  void try_now();
  std::optional<std::string> on_terminated(const shell::PageEvent& event);
  std::optional<std::string> on_engine_restarted();
  // The address to bring back after the page at `shown` ended.
  std::string to_bring_back(const std::string& shown) const;

  std::string origin_;
  Page base_;
  std::function<void(const std::string&)> navigate_;
  Now now_;
  int failures_ = 0;
  std::optional<Cause> cause_;
  std::string address_;
  Clock::time_point last_attempt_{};
  // The latest attempt at a certificate failure that a restart of the
  // engine's network process made.
  std::optional<Clock::time_point> last_restart_attempt_;
  // Ends of the page's engine process: the latest, and the own pages shown
  // for them since the user last asked for the studio.
  std::optional<Clock::time_point> last_termination_;
  int own_pages_ = 0;
};

// Test builds (PELLIX_TEST_HOOKS) with PELLIX_TEST_OFFLINE_PROBE set in the
// environment: a script that, once the page has loaded, calls a page command
// through the script bridge and writes what the page showed (with where its
// button is, for a test to click it) and how the call ended to the console as
// one "offline_probe: {json}" line. Otherwise empty.
std::string probe_script();

}  // namespace cloud::offline
