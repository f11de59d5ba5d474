// The navigation policy of studio windows: pages of the cloud origin stay in
// the program, everything else leaves it or is dropped, and two reserved
// routes of the cloud origin open an extra window or start the sign-in.
// Thread rules: main thread (the web view's navigation and new-window
// callbacks); nothing here waits except for the mail launcher.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/url.h"
#include "cloud/cloud.h"

namespace cloud::window {

inline constexpr std::string_view kWindowRoute = "/_pellix_desktop/window";
inline constexpr std::string_view kSignInRoute = "/_op/login";

// Decides a navigation of the window `label` to `url`: true allows it, false
// cancels it. Cancelled navigations may have opened the address outside, an
// extra window (later, on the main thread) or a sign-in.
bool navigate(const std::shared_ptr<Cloud>& cloud, const std::string& label, const base::Url& url);
// As above for the address as the web view gives it; an address that does not
// parse is cancelled.
bool navigate(const std::shared_ptr<Cloud>& cloud, const std::string& label, const std::string& url);

// Opens `url` outside the program when it may leave: http and https in the
// default browser, support mail links in the mail client; drops the rest.
// A launcher failure is reported as "open_link_failed: {message}".
void elsewhere(const base::Url& url);
void elsewhere(const std::string& url);

}  // namespace cloud::window
