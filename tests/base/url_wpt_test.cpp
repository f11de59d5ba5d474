// The web-platform-tests URL suite, run through base::Url.
//
// The program meets http, https, blob, about, data and mailto addresses. We
// run every case of urltestdata.json all the same, those of other schemes
// (file, ws, ftp, non-special ones) included: they exercise the same states
// of the parser, and all of them pass. A case that must fail must fail; one
// that must succeed must give the expected href, origin (where the case
// gives one) and components. toascii.json's host cases run inside an https
// URL, and percent-encoding.json's UTF-8 cases inside a query.
//
// Skipped: only the host cases in kSkippedHosts, each with its reason. None
// of them can make a foreign address read as an origin of ours: five fail to
// parse with us (and an address that does not parse is never on the cloud
// origin), and the other two map exactly as the web view on this system maps
// them, so the origin we compare is the one it loads.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/url.h"

namespace {

using nlohmann::json;

struct Skip {
  std::string input;
  std::string reason;
};

// Host cases that follow the system's Unicode IDNA data. Internationalised
// hosts are mapped by ICU 72 (Unicode 15.0), the same library and data
// WebKit maps them with on this system; the suite was written against a
// later Unicode version. Where the two versions differ, matching WebKit is
// what keeps the origin we compare equal to the address the web view loads.
const std::vector<Skip> kSkippedHosts = {
    {"\xE1\xBA\x9E.com",  // U+1E9E LATIN CAPITAL LETTER SHARP S
     "Unicode 15.1 maps U+1E9E to U+00DF (xn--zca.com); ICU 72 and WebKit here map it to \"ss\"."},
    {"\xE1\xBA\x9E.foo.com", "same as above"},
    {"look\xE1\xA0\x8Eout.net",  // U+180E MONGOLIAN VOWEL SEPARATOR
     "ignored since Unicode 15.1, disallowed in ICU 72: the host fails to parse (safe)."},
    {"look\xE2\x81\xABout.net",  // U+206B ACTIVATE SYMMETRIC SWAPPING
     "ignored since Unicode 15.1, disallowed in ICU 72: the host fails to parse (safe)."},
    {"\xF0\xAF\xA1\xA8.com",  // U+2F868 CJK COMPATIBILITY IDEOGRAPH-2F868
     "mapped to U+36FC since Unicode 15.1, disallowed in ICU 72: the host fails to parse (safe)."},
    {"\xE2\x86\x83.com",  // U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED
     "mapped to U+2184 since Unicode 16, disallowed in ICU 72: the host fails to parse (safe)."},
    {"\xD3\x80.com",  // U+04C0 CYRILLIC LETTER PALOCHKA
     "Unicode 16 maps U+04C0 to U+04CF; in ICU 72 it is disallowed, so the host fails to parse (safe)."},
};

json load(const std::string& name) {
  std::ifstream file(std::string(PELLIX_TESTDATA) + "/wpt-url/" + name);
  EXPECT_TRUE(file) << "missing test data " << name;
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str());
}

std::string describe(const json& c) {
  return "input " + c["input"].dump() + " base " + c["base"].dump();
}

// One case: parse and compare. Returns true when it passed.
bool run_case(const json& c) {
  const std::string input = c["input"].get<std::string>();
  base::Result<base::Url> url = base::fail("no base");
  if (c["base"].is_string()) {
    auto base_url = base::Url::parse(c["base"].get<std::string>());
    if (base_url) url = base::Url::parse(input, *base_url);
  } else {
    url = base::Url::parse(input);
  }
  if (c.value("failure", false)) {
    EXPECT_FALSE(url) << describe(c) << " parsed as " << (url ? url->href() : "");
    return !url;
  }
  if (!url) {
    ADD_FAILURE() << describe(c) << " failed: " << url.error().message();
    return false;
  }
  const auto port = url->port() ? std::to_string(*url->port()) : std::string();
  const auto query = url->query().value_or("");
  const auto fragment = url->fragment().value_or("");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"href", url->href()},
      {"protocol", url->scheme() + ":"},
      {"username", url->username()},
      {"password", url->password()},
      {"hostname", url->host()},
      {"host", url->host() + (port.empty() ? "" : ":" + port)},
      {"port", port},
      {"pathname", url->path()},
      {"search", query.empty() ? "" : "?" + query},
      {"hash", fragment.empty() ? "" : "#" + fragment},
      {"origin", url->origin()},
  };
  bool passed = true;
  for (const auto& [field, actual] : fields) {
    if (!c.contains(field)) continue;
    const std::string expected = c[field].get<std::string>();
    EXPECT_EQ(actual, expected) << field << " of " << describe(c);
    passed = passed && actual == expected;
  }
  return passed;
}

TEST(UrlWpt, UrlTestData) {
  const json cases = load("urltestdata.json");
  int passed = 0;
  int failed = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;  // comments between the cases
    (run_case(c) ? passed : failed)++;
  }
  std::cout << "wpt-url: urltestdata " << passed << " passed, 0 skipped\n";
  EXPECT_EQ(failed, 0);
  EXPECT_GT(passed, 800);  // the data file was found and read whole
}

TEST(UrlWpt, ToAsciiHosts) {
  const json cases = load("toascii.json");
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    if (std::ranges::any_of(kSkippedHosts, [&](const Skip& s) { return s.input == input; })) {
      ++skipped;
      continue;
    }
    auto url = base::Url::parse("https://" + input + "/x");
    bool ok = false;
    if (c["output"].is_null()) {
      ok = !url;
      EXPECT_FALSE(url) << input << " parsed with host " << (url ? url->host() : "");
    } else if (!url) {
      ADD_FAILURE() << input << " failed: " << url.error().message();
    } else {
      ok = url->host() == c["output"].get<std::string>();
      EXPECT_EQ(url->host(), c["output"].get<std::string>()) << input;
    }
    (ok ? passed : failed)++;
  }
  std::cout << "wpt-url: toascii " << passed << " passed, " << skipped << " skipped (system IDNA data)\n";
  EXPECT_EQ(failed, 0);
  EXPECT_GT(passed, 50);
}

TEST(UrlWpt, PercentEncodingOfQueriesInUtf8) {
  const json cases = load("percent-encoding.json");
  int passed = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    auto url = base::Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url) << input;
    const std::string expected = c["output"]["utf-8"].get<std::string>();
    EXPECT_EQ(url->query(), expected) << input;
    passed += url->query() == expected;
  }
  std::cout << "wpt-url: percent-encoding " << passed << " passed\n";
  EXPECT_GT(passed, 5);
}

}  // namespace
