/*
 * Checks both ends of a browser sign-in: the URL that is opened, and the request that comes back
 * to a local port. The outgoing side adds the port, a state and a challenge derived from a
 * verifier to the login address. The returning side takes the raw request text, the expected
 * origin and the expected state, and yields either the code or an error naming the first check
 * that failed. Everything runs on strings, without sockets, and the tables of accepted and
 * rejected requests share one row type and one request builder.
 */
#include "cloud/handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reports an unparsable address together with its text and returns a default URL, so the calling
// test goes on and fails at its own comparison.
base::Url url(std::string_view text) {
  auto parsed = base::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(base::Url());
}

// The three new pairs go at the end in a fixed order, and pairs of those names already present are
// dropped first, so each name occurs once. Names are compared after decoding, which is why
// "desktop%5Fstate" is removed, but exactly, so "Desktop" and "desktop_" survive.
TEST(SignInUrl, KeepsUnrelatedPairsDropsOldDesktopPairsAndAppendsTheThreeInOrder) {
  struct Case {
    const char* login;
    const char* expected;
  };
  // Repeated unrelated names are kept in their order, as in "a=1&b=2&a=3". Because the query is
  // parsed and written again, "q=a%20b" comes back as "q=a+b": equal in meaning, though not byte
  // for byte.
  const Case cases[] = {
      {"https://cloud.example/_op/login",
       "https://cloud.example/_op/login?desktop=5173&desktop_state=STATE"
       "&desktop_challenge=CHALLENGE"},
      {"https://cloud.example/_op/login?",
       "https://cloud.example/_op/login?desktop=5173&desktop_state=STATE"
       "&desktop_challenge=CHALLENGE"},
      // An unrelated pair stays first, a stale desktop pair goes.
      {"https://cloud.example/_op/login?next=%2Fboard&desktop=1",
       "https://cloud.example/_op/login?next=%2Fboard&desktop=5173&desktop_state=STATE"
       "&desktop_challenge=CHALLENGE"},
      // Every earlier desktop pair goes, wherever it stood and however its name was encoded.
      {"https://cloud.example/_op/login?desktop_challenge=x&a=1&desktop%5Fstate=y&b=2&a=3&desktop=9",
       "https://cloud.example/_op/login?a=1&b=2&a=3&desktop=5173&desktop_state=STATE"
       "&desktop_challenge=CHALLENGE"},
      // Kept pairs are written back form-encoded; names only similar to ours stay.
      {"https://cloud.example/_op/login?q=a%20b&Desktop=1&desktop_=2",
       "https://cloud.example/_op/login?q=a+b&Desktop=1&desktop_=2&desktop=5173&desktop_state=STATE"
       "&desktop_challenge=CHALLENGE"},
      // The fragment and a non-default port stay as they were.
      {"https://cloud.example:8443/_op/login?x=1#top",
       "https://cloud.example:8443/_op/login?x=1&desktop=5173&desktop_state=STATE"
       "&desktop_challenge=CHALLENGE#top"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::sign_in_url(url(c.login), 5173, "STATE", "CHALLENGE").href(), c.expected) << c.login;
  }
}

TEST(SignInUrl, EncodesPortInDecimalAndValuesFormEncoded) {
  // 65535 is the highest port number. In the challenge, "+", "/" and "=" must be escaped, since a
  // bare "+" would be read back as a space; "-" and "_" in the state pass unchanged.
  const auto result = cloud::sign_in_url(url("https://cloud.example/_op/login"), 65535, "a-b_c", "x+y/z=");
  EXPECT_EQ(
      result.href(),
      "https://cloud.example/_op/login?desktop=65535&desktop_state=a-b_c&desktop_challenge=x%2By%2Fz%3D");
  // Port 80 is written out like any other: here it is a plain query value, so the rule that drops
  // a scheme's default port does not apply. The query is returned without its question mark.
  EXPECT_EQ(cloud::sign_in_url(url("https://cloud.example/_op/login"), 80, "s", "c").query(),
            "desktop=80&desktop_state=s&desktop_challenge=c");
}

// The challenge is the SHA-256 digest of the verifier in base64url. The 32 bytes become 43
// characters, because the padding sign is left off.
TEST(ChallengeOf, MatchesTheS256ExampleOfRfc7636) {
  EXPECT_EQ(cloud::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // SHA-256 of nothing, to pin the encoding (url-safe, no padding).
  EXPECT_EQ(cloud::challenge_of(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

// The Host header must match this origin without its scheme, port included.
constexpr const char* kBase = "http://127.0.0.1:5173";
// Mixed case lets a row show that the comparison is case-sensitive, and the "-" and "_" give other
// rows something to percent-encode.
constexpr const char* kState = "Zk3-4_q9";

// One row for both tables. The name appears in failure messages, since the raw requests are long
// and look alike.
struct CallbackCase {
  const char* name;
  std::string request;
  std::string expected;  // the code, or the error's message
  bool ok;
};

// The headers must bring their own line ends; only the closing blank line is added here. Passing
// an empty string therefore gives a request line followed directly by the blank line, which is how
// the rows without a host are made.
std::string request(std::string_view target, std::string_view headers = "Host: 127.0.0.1:5173\r\n") {
  return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

// The Host name matches in any case, and spaces and tabs around its value are ignored. Query pairs
// may come in any order among unknown ones, and are decoded before use: "Zk3%2D4%5Fq9" equals the
// expected state, and "%C3%A9%26" gives "é&", where the escaped ampersand does not end the code.
TEST(ParseCallback, AcceptsTheValidVariants) {
  const CallbackCase cases[] = {
      {"plain", request("/callback?state=Zk3-4_q9&code=abc"), "abc", true},
      {"pairs in any order, others ignored", request("/callback?x=1&code=abc&y&state=Zk3-4_q9"), "abc", true},
      {"host name in capitals", request("/callback?state=Zk3-4_q9&code=abc", "HOST: 127.0.0.1:5173\r\n"),
       "abc", true},
      {"no space after the colon", request("/callback?state=Zk3-4_q9&code=abc", "hoSt:127.0.0.1:5173\r\n"),
       "abc", true},
      {"spaces and tabs around the value",
       request("/callback?state=Zk3-4_q9&code=abc", "Host: \t 127.0.0.1:5173  \t\r\n"), "abc", true},
      {"other headers first",
       request("/callback?state=Zk3-4_q9&code=abc",
               "User-Agent: x\r\nAccept: */*\r\nHost: 127.0.0.1:5173\r\n"),
       "abc", true},
      {"wrong host line then the right one",
       request("/callback?state=Zk3-4_q9&code=abc", "Host: localhost:5173\r\nHost: 127.0.0.1:5173\r\n"),
       "abc", true},
      {"plus decodes to a space", request("/callback?state=Zk3-4_q9&code=a+b"), "a b", true},
      {"percent escapes decode", request("/callback?state=Zk3%2D4%5Fq9&code=%C3%A9%26"), "\xC3\xA9&", true},
      {"fragment is not query", request("/callback?state=Zk3-4_q9&code=abc#code=other"), "abc", true},
      {"host line in the body still counts",
       "GET /callback?state=Zk3-4_q9&code=abc HTTP/1.1\r\nA: b\r\n\r\nHost: 127.0.0.1:5173", "abc", true},
      {"no final blank line", "GET /callback?state=Zk3-4_q9&code=abc HTTP/1.1\r\nHost: 127.0.0.1:5173", "abc",
       true},
  };
  for (const auto& c : cases) {
    auto result = cloud::parse_callback(c.request, kBase, kState);
    // The error is read only if this assertion fails, which is the only time there is one.
    // Stopping here also keeps the next line from reading a code that does not exist.
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

// The checks run in a fixed order: valid UTF-8, request line, host, path, the query pairs, and
// last an empty code. A request wrong in several ways reports the earliest, so "PUT /favicon.ico"
// without a host is a method error. Moving a check changes which message such rows get.
TEST(ParseCallback, RejectsWithTheFirstFailingCheck) {
  // Index 34 is where the broken sequence starts: 4 bytes for "GET ", 10 for "/callback?", 6 for
  // "state=", 8 for the state and 6 for "&code=". To pass the query check, state and code must
  // each occur exactly once, the state must match, and no pair named error may be present, even
  // without a value. A code that is present but empty gets its own message.
  const CallbackCase cases[] = {
      {"invalid utf-8", request("/callback?state=Zk3-4_q9&code=\xC3("),
       "invalid utf-8 sequence from index 34", false},
      {"overlong utf-8", "\xC0\xAF", "invalid utf-8 sequence from index 0", false},
      {"surrogate in utf-8", "GET \xED\xA0\x80", "invalid utf-8 sequence from index 4", false},
      {"empty request", "", "callback_method_invalid", false},
      {"POST", "POST /callback?state=Zk3-4_q9&code=abc HTTP/1.1\r\nHost: 127.0.0.1:5173\r\n\r\n",
       "callback_method_invalid", false},
      {"lower-case get", "get /callback?state=Zk3-4_q9&code=abc HTTP/1.1\r\nHost: 127.0.0.1:5173\r\n\r\n",
       "callback_method_invalid", false},
      {"HTTP/1.0", "GET /callback?state=Zk3-4_q9&code=abc HTTP/1.0\r\nHost: 127.0.0.1:5173\r\n\r\n",
       "callback_method_invalid", false},
      {"two spaces", "GET  /callback?state=Zk3-4_q9&code=abc HTTP/1.1\r\nHost: 127.0.0.1:5173\r\n\r\n",
       "callback_method_invalid", false},
      {"trailing space", "GET /callback?state=Zk3-4_q9&code=abc HTTP/1.1 \r\nHost: 127.0.0.1:5173\r\n\r\n",
       "callback_method_invalid", false},
      {"bare LF ends no request line",
       "GET /callback?state=Zk3-4_q9&code=abc HTTP/1.1\nHost: 127.0.0.1:5173\n\n", "callback_method_invalid",
       false},
      // A bad method wins over a bad host and a bad path.
      {"method before host", "PUT /favicon.ico HTTP/1.1\r\n\r\n", "callback_method_invalid", false},
      {"no host line", request("/callback?state=Zk3-4_q9&code=abc", ""), "callback_host_invalid", false},
      {"localhost", request("/callback?state=Zk3-4_q9&code=abc", "Host: localhost:5173\r\n"),
       "callback_host_invalid", false},
      {"other port", request("/callback?state=Zk3-4_q9&code=abc", "Host: 127.0.0.1:5174\r\n"),
       "callback_host_invalid", false},
      {"no port", request("/callback?state=Zk3-4_q9&code=abc", "Host: 127.0.0.1\r\n"),
       "callback_host_invalid", false},
      {"space before the colon", request("/callback?state=Zk3-4_q9&code=abc", "Host : 127.0.0.1:5173\r\n"),
       "callback_host_invalid", false},
      {"longer header name", request("/callback?state=Zk3-4_q9&code=abc", "X-Host: 127.0.0.1:5173\r\n"),
       "callback_host_invalid", false},
      {"host on the request line only", "GET /callback?state=Zk3-4_q9&code=abc HTTP/1.1",
       "callback_host_invalid", false},
      // A bad host wins over a bad path.
      {"favicon without host", request("/favicon.ico", ""), "callback_host_invalid", false},
      {"favicon", request("/favicon.ico"), "callback_path_invalid", false},
      {"no question mark", request("/callback"), "callback_path_invalid", false},
      {"character before the question mark", request("/callbackx?state=Zk3-4_q9&code=abc"),
       "callback_path_invalid", false},
      {"slash before the question mark", request("/callback/?state=Zk3-4_q9&code=abc"),
       "callback_path_invalid", false},
      {"absolute target", request("http://127.0.0.1:5173/callback?state=Zk3-4_q9&code=abc"),
       "callback_path_invalid", false},
      {"capital path", request("/Callback?state=Zk3-4_q9&code=abc"), "callback_path_invalid", false},
      {"empty query", request("/callback?"), "callback_binding_invalid", false},
      {"state missing", request("/callback?code=abc"), "callback_binding_invalid", false},
      {"stale state", request("/callback?state=old&code=abc"), "callback_binding_invalid", false},
      {"state in another case", request("/callback?state=zk3-4_q9&code=abc"), "callback_binding_invalid",
       false},
      {"state twice, both right", request("/callback?state=Zk3-4_q9&state=Zk3-4_q9&code=abc"),
       "callback_binding_invalid", false},
      {"name in another case", request("/callback?State=Zk3-4_q9&code=abc"), "callback_binding_invalid",
       false},
      {"code missing", request("/callback?state=Zk3-4_q9"), "callback_binding_invalid", false},
      {"code twice", request("/callback?state=Zk3-4_q9&code=a&code=b"), "callback_binding_invalid", false},
      {"error with a valid state and code", request("/callback?state=Zk3-4_q9&code=abc&error=denied"),
       "callback_binding_invalid", false},
      {"empty error", request("/callback?state=Zk3-4_q9&code=abc&error"), "callback_binding_invalid", false},
      {"error answer of the service", request("/callback?state=Zk3-4_q9&error=access_denied"),
       "callback_binding_invalid", false},
      {"empty code", request("/callback?state=Zk3-4_q9&code="), "callback_code_missing", false},
      {"code without value", request("/callback?state=Zk3-4_q9&code"), "callback_code_missing", false},
  };
  // Messages are compared in full, so a row fails if its request is rejected for a different
  // reason than the one it was written for.
  for (const auto& c : cases) {
    auto result = cloud::parse_callback(c.request, kBase, kState);
    // The code is printed only when the request was wrongly accepted, so it is never read from a
    // result that holds an error.
    ASSERT_FALSE(result.has_value()) << c.name << " gave " << *result;
    EXPECT_EQ(result.error().message(), c.expected) << c.name;
  }
}

}  // namespace
