#include "cloud/navigation.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/report.h"
#include "browser/browser.h"
#include "cloud/sign_in.h"
#include "cloud/window.h"

namespace cloud::window {
namespace {

// The first "u" pair of the window route, if it names a page of the cloud origin.
std::optional<base::Url> window_target(const Cloud& cloud, const base::Url& route) {
  for (const auto& [name, value] : route.query_pairs()) {
    if (name != "u") continue;
    auto target = base::Url::parse(value);
    if (!target || target->origin() != cloud.origin) return std::nullopt;
    return std::move(*target);
  }
  return std::nullopt;
}

// Extra windows are built after the navigation callback has returned, on the
// main thread's queue; the serial is taken now, so labels follow the order of
// the requests even when a build fails.
void open_extra_window(const std::shared_ptr<Cloud>& cloud, const base::Url& route) {
  auto target = window_target(*cloud, route);
  if (!target) return;
  const uint64_t serial = cloud->window_serial.fetch_add(1, std::memory_order_acq_rel) + 1;
  // A loop that is gone takes no more windows: a failed post is dropped.
  (void)cloud->app->run_on_main([cloud, url = std::move(*target), serial] {
    const std::string label = std::string(kMainLabel) + "-" + std::to_string(serial);
    if (auto built = build(cloud, label, url); !built) base::report("cloud_window_failed", built.error());
  });
}

// The newest sign-in wins: an earlier one still waiting is aborted first.
void start_sign_in_here(const std::shared_ptr<Cloud>& cloud, const std::string& label,
                        const base::Url& login) {
  std::lock_guard lock(cloud->sign_in_mutex);
  if (auto earlier = std::exchange(cloud->sign_in_task, nullptr)) earlier->abort();
  cloud->sign_in_task = start_sign_in(cloud, login.href(), label);
}

}  // namespace

bool navigate(const std::shared_ptr<Cloud>& cloud, const std::string& label, const base::Url& url) {
  const std::string scheme = url.scheme();
  if (scheme == "about") return true;
  const std::string origin = url.origin();
  if (scheme == "blob" && origin == cloud->origin) return true;
  if (scheme == "data") return false;
  if (origin != cloud->origin) {
    elsewhere(url);
    return false;
  }
  const std::string path = url.path();
  if (path == kWindowRoute) {
    open_extra_window(cloud, url);
    return false;
  }
  if (path == kSignInRoute) {
    start_sign_in_here(cloud, label, url);
    return false;
  }
  return true;
}

bool navigate(const std::shared_ptr<Cloud>& cloud, const std::string& label, const std::string& url) {
  auto parsed = base::Url::parse(url);
  return parsed && navigate(cloud, label, *parsed);
}

void elsewhere(const base::Url& url) {
  const std::string scheme = url.scheme();
  if (scheme != "http" && scheme != "https" && !browser::mail_link(url)) return;
  // A mail client's opener may run as long as the mail client: its verdict
  // comes later, from another thread, and is reported the same way.
  auto report = [](const base::Error& error) { base::report("open_link_failed", error); };
  if (auto opened = browser::open(url.href(), report); !opened) report(opened.error());
}

void elsewhere(const std::string& url) {
  if (auto parsed = base::Url::parse(url)) elsewhere(*parsed);
}

}  // namespace cloud::window
