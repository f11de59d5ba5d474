#include "base/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

base::Semver must_parse(std::string_view text) {
  auto v = base::Semver::parse(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
  return v ? *v : base::Semver{};
}

TEST(Semver, ParsesStrictTextAndPrintsItBack) {
  struct Case {
    std::string text;
    uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  const std::vector<Case> cases = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.2.3", 1, 2, 3, {}, {}},
      {"1.2.3-rc.1", 1, 2, 3, {"rc", "1"}, {}},
      {"1.2.3-0.a-b.c--+001.x-y", 1, 2, 3, {"0", "a-b", "c--"}, {"001", "x-y"}},
      {"1.2.3+01", 1, 2, 3, {}, {"01"}},
      {"10.20.30-alpha-1", 10, 20, 30, {"alpha-1"}, {}},
      {"18446744073709551615.0.1", 18446744073709551615ULL, 0, 1, {}, {}},
      {"1.0.0-999999999999999999999999", 1, 0, 0, {"999999999999999999999999"}, {}},
  };
  for (const auto& c : cases) {
    const base::Semver v = must_parse(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.pre, c.pre) << c.text;
    EXPECT_EQ(v.build, c.build) << c.text;
    EXPECT_EQ(v.to_string(), c.text);
  }
}

TEST(Semver, RejectsAnythingButStrictSyntax) {
  const std::vector<std::string> bad = {
      "",          "1",
      "1.2",       "1.2.3.4",
      "v1.2.3",    " 1.2.3",
      "1.2.3 ",    "01.2.3",
      "1.02.3",    "1.2.03",
      "1.2.3-",    "1.2.3+",
      "1.2.3-01",  "1.2.3-a..b",
      "1.2.3-a.",  "1.2.3+a..b",
      "1.2.3-a_b", "1.2.3+a+b",
      "1.-2.3",    "a.b.c",
      "1.2.3-ä",   "18446744073709551616.0.0",
      "1.2.-3",
  };
  for (const auto& text : bad) {
    auto v = base::Semver::parse(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      EXPECT_FALSE(v.error().message().empty()) << text;
    }
  }
}

// Each list is in strictly increasing order.
TEST(Semver, OrdersByCorePreReleaseThenBuildMetadata) {
  const std::vector<std::vector<std::string>> chains = {
      {"1.0.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
      {"1.0.0-2", "1.0.0-10", "1.0.0-a", "1.0.0-a.0"},
      // pre-release decides before build metadata
      {"1.0.0-rc.1+zzz", "1.0.0-rc.2+aaa", "1.0.0"},
      // build metadata: none first, numeric by value, numeric before alphanumeric,
      // alphanumeric by bytes, a prefix first
      {"1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+A", "1.0.0+a", "1.0.0+a.1", "1.0.0+a.b", "1.0.0+b"},
      // numerically equal: more leading zeros after
      {"1.0.0+1", "1.0.0+01", "1.0.0+001", "1.0.0+2"},
      {"1.0.0+0", "1.0.0+00", "1.0.0+1"},
      {"1.0.0+99999999999999999999", "1.0.0+100000000000000000000"},
  };
  for (const auto& chain : chains) {
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      const base::Semver lower = must_parse(chain[i]);
      const base::Semver upper = must_parse(chain[i + 1]);
      EXPECT_TRUE(lower < upper) << chain[i] << " < " << chain[i + 1];
      EXPECT_TRUE(upper > lower) << chain[i + 1] << " > " << chain[i];
      EXPECT_FALSE(lower == upper) << chain[i] << " != " << chain[i + 1];
    }
  }
}

TEST(Semver, EqualOnlyWhenEveryPartIsEqual) {
  EXPECT_EQ(must_parse("1.2.3-rc.1+b.7"), must_parse("1.2.3-rc.1+b.7"));
  EXPECT_NE(must_parse("1.2.3+7"), must_parse("1.2.3+07"));
  EXPECT_NE(must_parse("1.2.3"), must_parse("1.2.3+0"));
}

}  // namespace
