#include "cloud/offline.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/base64.h"
#include "base/report.h"
#include "base/url.h"
#include "cloud/recovery.h"

namespace cloud::offline {
namespace {

using std::chrono::seconds;
using Failure = shell::PageEvent::Failure;

constexpr seconds kFirstDelay{2};
constexpr seconds kLongestDelay{60};
// An untrusted certificate does not mend itself in seconds; trying it again
// more often would only hammer the server.
constexpr seconds kCertificatePace{60};

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script element it sits in.
std::string script_string(const std::string& text) {
  std::string json = shell::Json(text).dump(-1, ' ', true, shell::Json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

const char* cause_name(Cause cause) {
  switch (cause) {
    case Cause::refused:
      return "refused";
    case Cause::unreachable:
      return "unreachable";
    case Cause::name_not_found:
      return "name_not_found";
    case Cause::timed_out:
      return "timed_out";
    case Cause::server_error:
      return "server_error";
    case Cause::network:
      return "network";
    case Cause::certificate:
      return "certificate";
    case Cause::stopped:
      return "stopped";
  }
  return "network";
}

constexpr const char* kStyle =
    "html,body{height:100%;margin:0}"
    "body{display:flex;align-items:center;justify-content:center;background:#f6f7f9;color:#1d2430;"
    "font:16px/1.5 system-ui,-apple-system,'Segoe UI',sans-serif}"
    "main{max-width:32em;padding:2em;text-align:center}"
    "img{width:96px;height:96px}"
    "h1{font-size:1.4em;margin:.4em 0}"
    "button{font:inherit;padding:.45em 1.4em;border-radius:6px;border:1px solid #3b5bdb;"
    "background:#3b5bdb;color:#fff;cursor:pointer}"
    "#next{color:#5c6675;font-size:.9em}"
    "@media (prefers-color-scheme:dark){body{background:#15181d;color:#e4e7ec}#next{color:#9aa3b0}}";

// Counts down to the next attempt, then replaces this page with the address
// (so the back button does not come back here); the button does so at once.
// Without a countdown (SECONDS below 0) only the button does.
constexpr const char* kScript = R"JS((function () {
  var due = Date.now() + SECONDS * 1000;
  var count = document.getElementById('count');
  var gone = false;
  function again() {
    if (gone) return;
    gone = true;
    location.replace(TARGET);
  }
  var retry = document.getElementById('retry');
  if (retry) retry.addEventListener('click', again);
  function tick() {
    var left = Math.max(0, Math.ceil((due - Date.now()) / 1000));
    if (count) count.textContent = String(left);
    if (left === 0) again(); else setTimeout(tick, 250);
  }
  if (SECONDS >= 0) tick();
})();)JS";

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::optional<Cause> cause_of(const shell::PageEvent& event, std::string_view origin) {
  if (event.kind != shell::PageEvent::Kind::failed) return std::nullopt;
  auto url = base::Url::parse(event.url);
  if (!url || url->origin() != origin) return std::nullopt;
  switch (event.failure) {
    case Failure::none:
    case Failure::cancelled:
    case Failure::policy:
      return std::nullopt;
    case Failure::refused:
      return Cause::refused;
    case Failure::unreachable:
      return Cause::unreachable;
    case Failure::name_not_found:
      return Cause::name_not_found;
    case Failure::timed_out:
      return Cause::timed_out;
    case Failure::tls:
      return Cause::certificate;
    case Failure::http_status:
      // Only a server error means the studio is not there; a 404 or 403 is a
      // page of the studio like any other.
      if (event.status >= 500 && event.status <= 599) return Cause::server_error;
      return std::nullopt;
    case Failure::other:
      return Cause::network;
  }
  return std::nullopt;
}

seconds retry_delay(Cause cause, int failures) {
  if (cause == Cause::certificate) return kCertificatePace;
  if (cause == Cause::stopped) return seconds(0);
  seconds delay = kFirstDelay;
  for (int i = 1; i < failures && delay < kLongestDelay; ++i) delay *= 2;
  return std::min(delay, kLongestDelay);
}

std::string explain(Cause cause, int status) {
  switch (cause) {
    case Cause::refused:
      return "The studio cannot be reached: its server is not accepting connections right now.";
    case Cause::unreachable:
      return "The studio cannot be reached: this computer does not seem to be connected to the network.";
    case Cause::name_not_found:
      return "The studio cannot be reached: its address could not be found. Check your network connection.";
    case Cause::timed_out:
      return "The studio cannot be reached: its server did not answer in time.";
    case Cause::server_error:
      return "The studio cannot be reached: its server has a problem" +
             (status > 0 ? " (error " + std::to_string(status) + ")" : std::string()) + ".";
    case Cause::network:
      return "The studio cannot be reached: the connection to its server failed.";
    case Cause::certificate:
      return "The studio's server did not prove its identity (its security certificate is not valid), so the "
             "connection was stopped to keep your work safe.";
    case Cause::stopped:
      return "The studio stopped unexpectedly.";
  }
  return {};
}

std::string page(const Page& page) {
  const bool certificate = page.cause == Cause::certificate;
  const bool stopped = page.cause == Cause::stopped;
  const std::string name = escape_html(page.product);
  std::string script(kScript);
  replace_all(script, "SECONDS", stopped ? "-1" : std::to_string(page.retry_in.count()));
  replace_all(script, "TARGET", script_string(page.address));

  std::string html;
  html += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  // Nothing leaves the machine to draw this page.
  html +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">";
  html += "<meta name=\"color-scheme\" content=\"light dark\">";
  html += "<title>" + name + "</title><style>" + kStyle + "</style></head>";
  html += "<body data-cause=\"" + std::string(cause_name(page.cause)) + "\" data-retry-in=\"" +
          std::to_string(page.retry_in.count()) + "\"><main>";
  if (!page.icon.empty()) {
    html += "<img alt=\"\" src=\"data:image/png;base64," + base::base64_encode(page.icon) + "\">";
  }
  html += "<h1>" + name + "</h1>";
  html += "<p id=\"why\">" + escape_html(explain(page.cause, page.status)) + "</p>";
  if (!certificate) {
    html += std::string("<p><button id=\"retry\" type=\"button\">") + (stopped ? "Reload" : "Try again") +
            "</button></p>";
  }
  if (!stopped) {
    html += "<p id=\"next\">" + std::string(certificate ? "Checking again" : "Trying again") +
            " in <span id=\"count\">" + std::to_string(page.retry_in.count()) + "</span> s.</p>";
  }
  html += "</main><script>" + script + page.extra_script + "</script></body></html>";
  return html;
}

Retries::Retries(std::string origin, Page base, std::function<void(const std::string&)> navigate, Now now)
    : origin_(std::move(origin)),
      base_(std::move(base)),
      navigate_(std::move(navigate)),
      now_(std::move(now)) {}

bool Retries::may_try_now() const {
  if (!cause_) return false;
  if (*cause_ != Cause::certificate) return true;
  return now_() - last_attempt_ >= kCertificatePace;
}

void Retries::try_now() {
  last_attempt_ = now_();
  navigate_(address_);
}

std::optional<std::string> Retries::on_page(const shell::PageEvent& event) {
  using Kind = shell::PageEvent::Kind;
  switch (event.kind) {
    case Kind::loaded: {
      // A page of the studio is back; the program's own page (about:blank)
      // or another origin says nothing about the studio.
      auto url = base::Url::parse(event.url);
      if (url && url->origin() == origin_) {
        failures_ = 0;
        cause_.reset();
      }
      return std::nullopt;
    }
    case Kind::failed: {
      auto cause = cause_of(event, origin_);
      if (!cause) return std::nullopt;
      ++failures_;
      cause_ = cause;
      address_ = event.url;
      last_attempt_ = now_();
      Page shown = base_;
      shown.cause = *cause;
      shown.status = event.status;
      shown.retry_in = retry_delay(*cause, failures_);
      shown.address = address_;
      return page(shown);
    }
    case Kind::navigating:
      // The program sends the window somewhere itself (a sign-in's code, say):
      // no retry of an older address may overtake that load. Should it fail,
      // its own failure shows the page again.
      cause_.reset();
      return std::nullopt;
    case Kind::terminated:
      return on_terminated(event);
    case Kind::retry_requested:
      // The user asked: at once, whatever the pace of the program's own
      // attempts.
      own_pages_ = 0;
      if (cause_) try_now();
      return std::nullopt;
    case Kind::shown:
      own_pages_ = 0;
      if (may_try_now()) try_now();
      return std::nullopt;
    case Kind::network_back:
      // A studio that stopped waits for the user; the network has nothing to
      // do with it.
      if (cause_ != Cause::stopped && may_try_now()) try_now();
      return std::nullopt;
    case Kind::engine_restarted:
      return on_engine_restarted();
    case Kind::engine_stopped: {
      // Any page would start another network process only to lose it: the
      // window waits for the user, on the page that stands for `event.url`.
      address_ = to_bring_back(event.url);
      cause_ = Cause::stopped;
      Page shown = base_;
      shown.cause = Cause::stopped;
      shown.address = address_;
      return page(shown);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Retries::on_engine_restarted() {
  // The engine lost what it knew with its network process, and a failure
  // showing now may come from that loss rather than from the studio: tried
  // again at once. A certificate failure is tried so once a minute at most,
  // however often the process ends.
  if (!cause_ || cause_ == Cause::stopped) return std::nullopt;
  const Clock::time_point now = now_();
  if (cause_ == Cause::certificate) {
    if (last_restart_attempt_ && now - *last_restart_attempt_ < kCertificatePace) return std::nullopt;
    last_restart_attempt_ = now;
  }
  try_now();
  return std::nullopt;
}

std::optional<std::string> Retries::on_terminated(const shell::PageEvent& event) {
  base::report("web_process_terminated", recovery::describe(event.termination));
  const Clock::time_point now = now_();
  std::optional<std::chrono::nanoseconds> since_last;
  if (last_termination_) since_last = now - *last_termination_;
  last_termination_ = now;
  const std::string target = to_bring_back(event.url);
  switch (recovery::after_termination(event.termination, since_last, own_pages_)) {
    case recovery::Action::reload:
      cause_.reset();
      address_ = target;
      try_now();
      return std::nullopt;
    case recovery::Action::own_page: {
      ++own_pages_;
      cause_ = Cause::stopped;
      address_ = target;
      Page shown = base_;
      shown.cause = Cause::stopped;
      shown.address = target;
      return page(shown);
    }
    case recovery::Action::nothing:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string Retries::to_bring_back(const std::string& shown) const {
  auto url = base::Url::parse(shown);
  if (url && url->origin() == origin_) return shown;
  // The program's own page stands for the address it was shown for.
  if (cause_ && !address_.empty()) return address_;
  return origin_ + "/";
}

std::string probe_script() {
#if defined(PELLIX_TEST_HOOKS)
  const char* wanted = std::getenv("PELLIX_TEST_OFFLINE_PROBE");
  if (wanted == nullptr || *wanted == '\0') return {};
  return R"JS(
window.addEventListener('load', function () {
  var button = document.getElementById('retry');
  var box = button ? button.getBoundingClientRect() : null;
  var out = {href: location.href, origin: self.origin, cause: document.body.dataset.cause,
             retry_in: Number(document.body.dataset.retryIn), why: document.getElementById('why').textContent,
             retry_button: !!button, button_text: button ? button.textContent : null,
             button_at: box ? {x: box.left + box.width / 2, y: box.top + box.height / 2,
                               inner_height: window.innerHeight} : null,
             countdown: !!document.getElementById('count'), title: document.title,
             icon: !!document.querySelector('img[src^="data:image/png;base64,"]')};
  function done() { console.log('offline_probe: ' + JSON.stringify(out)); }
  var bridge = window.__PELLIX__;
  if (!bridge || typeof bridge.invoke !== 'function') { out.bridge = 'absent'; done(); return; }
  bridge.invoke('app_updated', {}).then(function (value) { out.bridge = 'answered'; out.value = value; done(); },
      function (error) { out.bridge = 'refused'; out.error = String(error); done(); });
});)JS";
#else
  return {};
#endif
}

}  // namespace cloud::offline
