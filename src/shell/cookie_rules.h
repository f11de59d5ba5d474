// Which stored cookies a request to an address carries (RFC 6265, section
// 5.4), for a backend whose cookie store lists every cookie but cannot list
// those of one address (WebKit's WKHTTPCookieStore on macOS). The GTK backend
// asks WebKit for an address's cookies and does not need this.
//
// Thread rules: pure functions.
#pragma once

#include <string_view>

#include "base/url.h"

namespace shell {

// True when a cookie stored with `domain` (as the store keeps it: a leading
// dot for a cookie that also goes to subdomains, none for a host-only one),
// `path` and `secure` goes with a request to `url`: an http or https address
// whose host is that domain (or, for a domain cookie, below it, unless the
// host is an IP address), whose path is the cookie's path or below it, and
// which is https when the cookie is secure.
bool cookie_sent_to(std::string_view domain, std::string_view path, bool secure, const base::Url& url);

}  // namespace shell
