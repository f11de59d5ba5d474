// Our Cookie record and libsoup's SoupCookie, both ways. Main thread only.
#pragma once

#include <libsoup/soup.h>

#include "shell/types.h"

namespace shell::gtk {

struct SoupCookieFree {
  void operator()(SoupCookie* cookie) const { soup_cookie_free(cookie); }
};
using SoupCookiePtr = std::unique_ptr<SoupCookie, SoupCookieFree>;

// A host-only cookie for `cookie.domain` (libsoup treats a domain without a
// leading dot as an exact host); a session cookie when it has no expiry.
SoupCookiePtr to_soup_cookie(const Cookie& cookie);
Cookie from_soup_cookie(SoupCookie* cookie);

}  // namespace shell::gtk
