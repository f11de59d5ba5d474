/*
 * Converts cookies field by field between the program's record and libsoup's. Expiry is in Unix
 * seconds, and a cookie without one is a session cookie on both sides.
 */
#include "shell/gtk/cookies.h"

namespace shell::gtk {

SoupCookiePtr to_soup_cookie(const Cookie& cookie) {
  // The age of -1 means no expiry; an absolute time, if there is one, is set below.
  SoupCookiePtr soup(soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                     cookie.path.c_str(), -1));
  soup_cookie_set_secure(soup.get(), cookie.secure);
  soup_cookie_set_http_only(soup.get(), cookie.http_only);
  if (cookie.expires) {
    GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires);
    // GLib returns null for a time outside its range, and the cookie then stays a session cookie.
    if (expires != nullptr) {
      soup_cookie_set_expires(soup.get(), expires);
      g_date_time_unref(expires);
    }
  }
  return soup;
}

Cookie from_soup_cookie(SoupCookie* soup) {
  Cookie cookie;
  cookie.name = soup_cookie_get_name(soup);
  cookie.value = soup_cookie_get_value(soup);
  // A domain cookie keeps its leading dot in libsoup; ours names the host.
  std::string domain = soup_cookie_get_domain(soup) != nullptr ? soup_cookie_get_domain(soup) : "";
  // ".example.org" becomes "example.org"; a domain without the dot is unchanged.
  if (domain.starts_with('.')) domain.erase(0, 1);
  cookie.domain = std::move(domain);
  cookie.path = soup_cookie_get_path(soup) != nullptr ? soup_cookie_get_path(soup) : "/";
  cookie.secure = soup_cookie_get_secure(soup) != FALSE;
  cookie.http_only = soup_cookie_get_http_only(soup) != FALSE;
  // The date still belongs to the cookie, so it is not released here.
  if (GDateTime* expires = soup_cookie_get_expires(soup); expires != nullptr) {
    cookie.expires = g_date_time_to_unix(expires);
  }
  return cookie;
}

}  // namespace shell::gtk
