#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

base::Url must_parse(std::string_view text) {
  auto url = base::Url::parse(text);
  EXPECT_TRUE(url) << text << ": " << (url ? "" : url.error().message());
  return url ? *url : *base::Url::parse("about:blank");
}

// The origin decides what may stay in the studio window, so the tricks that
// try to dress a foreign address up as ours must read as the web view does.
TEST(Url, OriginIsTheOneTheWebViewWouldLoad) {
  struct Case {
    std::string input;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"https://cloud.example/app", "https://cloud.example"},
      {"HTTPS://CLOUD.Example:443/", "https://cloud.example"},
      {" \thttps://cl\toud.exa\nmple/ \n", "https://cloud.example"},
      {"https://%63loud%2Eexample/", "https://cloud.example"},
      {"https://\xEF\xBD\x83loud.example/", "https://cloud.example"},  // fullwidth c
      {"https://cloud.example:8443/", "https://cloud.example:8443"},
      {"http://cloud.example:80/", "http://cloud.example"},
      {"https://cloud.example./", "https://cloud.example."},
      // credentials are not the host
      {"https://cloud.example@evil.com/", "https://evil.com"},
      {"https://cloud.example:443@evil.com/", "https://evil.com"},
      {"https://a@cloud.example@evil.com/", "https://evil.com"},
      {"https://@cloud.example/", "https://cloud.example"},
      {"https://evil.com%2F@cloud.example/", "https://cloud.example"},
      // a backslash, '#' or '?' ends the host of a special URL
      {"https://evil.com\\@cloud.example/", "https://evil.com"},
      {"https://evil.com#@cloud.example", "https://evil.com"},
      {"https://evil.com?@cloud.example", "https://evil.com"},
      {"https:\\\\evil.com", "https://evil.com"},
      {"https:evil.com", "https://evil.com"},
      {"https:///evil.com", "https://evil.com"},
      // IPv4 in every form is one address; IPv6 is compressed
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1"},
      {"http://127.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1./", "http://127.0.0.1"},
      {"https://[0:0::1]:443/", "https://[::1]"},
      {"https://[::FFFF:127.0.0.1]/", "https://[::ffff:7f00:1]"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example"},
      // blob: takes its inner URL's origin only when that is http(s)
      {"blob:https://cloud.example/5a1d", "https://cloud.example"},
      {"blob:https://cloud.example:443/5a1d", "https://cloud.example"},
      {"blob:null/5a1d", "null"},
      {"blob:blob:https://cloud.example/", "null"},
      {"blob:file:///x", "null"},
      // everything else is opaque
      {"data:text/html,<p>cloud</p>", "null"},
      {"about:blank", "null"},
      {"mailto:support@cloud.example", "null"},
      {"javascript:location='https://cloud.example'", "null"},
      {"file:///etc/passwd", "null"},
      {"cloud://cloud.example/", "null"},
      {"ws://cloud.example/", "ws://cloud.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).origin(), c.origin) << c.input;
}

TEST(Url, RejectsWhatIsNotAnAddress) {
  const std::vector<std::string> bad = {
      "",
      "cloud.example",
      "/_op/login",
      "https://",
      "https://cloud.example@/",
      "https://cloud.example:65536/",
      "https://cloud.example:8o/",
      "https://exa mple.com/",
      "https://cloud.example%2F.evil.com/",
      "https://cloud.example%00.evil.com/",
      "https://cloud<example/",
      "https://[::1/",
      "https://[::1::2]/",
      "http://256.0.0.1/",
      "http://0x100000000/",
      "http://1.2.3.4.5/",
      "https://xn--a.\xC3\x9F/",
      "https://\xE2\x80\x8D.example/",  // a bare zero-width joiner
  };
  for (const auto& text : bad) {
    auto url = base::Url::parse(text);
    EXPECT_FALSE(url) << text << " parsed as " << (url ? url->href() : "");
    if (!url) {
      EXPECT_FALSE(url.error().message().empty()) << text;
    }
  }
}

TEST(Url, ResolvesReferencesAgainstABase) {
  const base::Url base = must_parse("https://cloud.example/app/page?q=1#f");
  struct Case {
    std::string reference;
    std::string href;
  };
  const std::vector<Case> cases = {
      {"", "https://cloud.example/app/page?q=1"},
      {"/_op/login", "https://cloud.example/_op/login"},
      {"other", "https://cloud.example/app/other"},
      {"../x", "https://cloud.example/x"},
      {"./a/../b/%2e%2E/c", "https://cloud.example/app/c"},
      {"?a=b", "https://cloud.example/app/page?a=b"},
      {"#top", "https://cloud.example/app/page?q=1#top"},
      {"a b", "https://cloud.example/app/a%20b"},
      {"https:evil.com", "https://cloud.example/app/evil.com"},
      {"//evil.com/x", "https://evil.com/x"},
      {"\\\\evil.com", "https://evil.com/"},
      {"/\\evil.com", "https://evil.com/"},
      {"http:evil.com", "http://evil.com/"},
      {"mailto:support@cloud.example", "mailto:support@cloud.example"},
  };
  for (const auto& c : cases) {
    auto url = base::Url::parse(c.reference, base);
    ASSERT_TRUE(url) << c.reference << ": " << url.error().message();
    EXPECT_EQ(url->href(), c.href) << c.reference;
  }
  EXPECT_FALSE(base::Url::parse("x", must_parse("mailto:a@b")));
}

TEST(Url, SplitsIntoComponents) {
  struct Case {
    std::string input;
    std::string scheme, username, password, host;
    std::optional<uint16_t> port;
    std::string path;
    std::optional<std::string> query, fragment;
  };
  const std::vector<Case> cases = {
      {"https://u:p%40ss@Cloud.Example:8443/a/b?c=d#e", "https", "u", "p%40ss", "cloud.example", 8443, "/a/b",
       "c=d", "e"},
      {"https://cloud.example", "https", "", "", "cloud.example", {}, "/", {}, {}},
      {"https://cloud.example/?#", "https", "", "", "cloud.example", {}, "/", "", ""},
      {"http://127.0.0.1:49152/callback?state=s&code=c",
       "http",
       "",
       "",
       "127.0.0.1",
       49152,
       "/callback",
       "state=s&code=c",
       {}},
      {"https://cloud.example/a b/\"x\"?q r'#f g",
       "https",
       "",
       "",
       "cloud.example",
       {},
       "/a%20b/%22x%22",
       "q%20r%27",
       "f%20g"},
      {"mailto:support@cloud.example?subject=Hi",
       "mailto",
       "",
       "",
       "",
       {},
       "support@cloud.example",
       "subject=Hi",
       {}},
      {"data:text/plain,a b", "data", "", "", "", {}, "text/plain,a b", {}, {}},
      {"about:blank", "about", "", "", "", {}, "blank", {}, {}},
  };
  for (const auto& c : cases) {
    const base::Url url = must_parse(c.input);
    EXPECT_EQ(url.scheme(), c.scheme) << c.input;
    EXPECT_EQ(url.username(), c.username) << c.input;
    EXPECT_EQ(url.password(), c.password) << c.input;
    EXPECT_EQ(url.host(), c.host) << c.input;
    EXPECT_EQ(url.port(), c.port) << c.input;
    EXPECT_EQ(url.path(), c.path) << c.input;
    EXPECT_EQ(url.query(), c.query) << c.input;
    EXPECT_EQ(url.fragment(), c.fragment) << c.input;
  }
}

TEST(Url, FormDecodeReadsPlusAsSpaceAndPercentEscapes) {
  struct Case {
    std::string text;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"state=s1&code=c2", {{"state", "s1"}, {"code", "c2"}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"%41%2b=%zz%4", {{"A+", "%zz%4"}}},
      {"&&a&=b&c=", {{"a", ""}, {"", "b"}, {"c", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"n=%C3%A9%E2%80", {{"n", "\xC3\xA9\xEF\xBF\xBD"}}},
      {"%FF=x", {{"\xEF\xBF\xBD", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(base::form_decode(c.text), c.pairs) << c.text;
}

TEST(Url, FormEncodeUsesTheUrlencodedSet) {
  struct Case {
    Pairs pairs;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"a b", "c&d=e"}}, "a+b=c%26d%3De"},
      {{{"*-._", "~!'()+"}}, "*-._=%7E%21%27%28%29%2B"},
      {{{"\xC3\xA9", "/?#%"}}, "%C3%A9=%2F%3F%23%25"},
      {{{"a", ""}, {"", "b"}}, "a=&=b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::form_encode(c.pairs), c.text);
    EXPECT_EQ(base::form_decode(c.text), c.pairs) << c.text;
  }
}

TEST(Url, QueryPairsReadAndReplaceTheQuery) {
  base::Url url = must_parse("https://cloud.example/_op/app-signin?old=1#keep");
  EXPECT_EQ(url.query_pairs(), (Pairs{{"old", "1"}}));

  const Pairs pairs = {{"code", "a b&c"}, {"desktop", "1"}};
  url.set_query_pairs(pairs);
  EXPECT_EQ(url.href(), "https://cloud.example/_op/app-signin?code=a+b%26c&desktop=1#keep");
  EXPECT_EQ(url.query_pairs(), pairs);
  EXPECT_EQ(must_parse(url.href()), url);

  url.set_query_pairs({});
  EXPECT_EQ(url.href(), "https://cloud.example/_op/app-signin#keep");
  EXPECT_EQ(url.query(), std::nullopt);
  EXPECT_TRUE(url.query_pairs().empty());
}

}  // namespace
