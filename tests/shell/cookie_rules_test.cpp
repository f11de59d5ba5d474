/*
 * Runs a table of cookies and addresses through cookie_sent_to() and checks whether each cookie
 * would go with the request. Domain, path and the secure flag must all agree before a cookie is
 * sent. Addresses are parsed first, so the rules work on a parsed Url and not on raw text.
 */
#include "shell/cookie_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CookieRules, ARequestCarriesTheCookiesOfItsHostPathAndScheme) {
  struct Case {
    // A leading dot opens the cookie to the domain and the hosts below it; without one the whole
    // host must match. ".pellix.test" reaches a.b.pellix.test but not notpellix.test, where the
    // ending agrees but no dot stands before it.
    std::string domain;
    // "/docs" covers "/docs/a" because a "/" follows the match, but not "/docsets". "/docs/" does
    // not cover the shorter "/docs".
    std::string path;
    bool secure;
    std::string url;
    bool sent;
  };
  const Case cases[] = {
      // The sign-in cookie: host-only, secure, path "/".
      {"studio.pellix.test", "/", true, "https://studio.pellix.test/_op/app-signin?code=1", true},
      {"studio.pellix.test", "/", true, "http://studio.pellix.test/", false},      // secure: https only
      {"studio.pellix.test", "/", true, "https://eu.studio.pellix.test/", false},  // host-only
      {"studio.pellix.test", "/", true, "https://pellix.test/", false},
      {"studio.pellix.test", "/", false, "http://studio.pellix.test/", true},
      {"Studio.Pellix.Test", "/", false, "https://studio.pellix.test/", true},  // hosts compare without case
      {"studio.pellix.test", "/", false, "https://studio.pellix.test:8443/", true},  // any port
      // Domain cookies reach the domain and the hosts below it.
      {".pellix.test", "/", false, "https://pellix.test/", true},
      {".pellix.test", "/", false, "https://studio.pellix.test/", true},
      {".pellix.test", "/", false, "https://a.b.pellix.test/", true},
      {".pellix.test", "/", false, "https://notpellix.test/", false},
      {".pellix.test", "/", false, "https://pellix.test.evil/", false},
      {".0.0.1", "/", false, "https://127.0.0.1/", false},  // never for an IP address
      {"127.0.0.1", "/", false, "https://127.0.0.1/", true},
      {".1]", "/", false, "https://[::1]/", false},
      {"", "/", false, "https://pellix.test/", false},
      {".", "/", false, "https://pellix.test/", false},
      // Paths: the cookie's path, or below it at a "/".
      {"pellix.test", "/docs", false, "https://pellix.test/docs", true},
      {"pellix.test", "/docs", false, "https://pellix.test/docs/a", true},
      {"pellix.test", "/docs", false, "https://pellix.test/docsets", false},
      {"pellix.test", "/docs/", false, "https://pellix.test/docs/a", true},
      {"pellix.test", "/docs/", false, "https://pellix.test/docs", false},
      {"pellix.test", "/docs", false, "https://pellix.test/", false},
      {"pellix.test", "", false, "https://pellix.test/any", true},  // no path: "/"
      {"pellix.test", "/", false, "https://pellix.test", true},
      // Only web addresses carry cookies.
      {"pellix.test", "/", false, "ftp://pellix.test/", false},
      {"pellix.test", "/", false, "wss://pellix.test/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.path + " " + c.url);
    auto url = base::Url::parse(c.url);
    // Stops at an address that does not parse, since it is dereferenced next.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(shell::cookie_sent_to(c.domain, c.path, c.secure, *url), c.sent);
  }
}

}  // namespace
