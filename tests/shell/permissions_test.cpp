#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace {

shell::Authority notices_authority() {
  shell::Manifest manifest{"app",
                           {{"allow-notice-show", "", {"notice_show"}, {}},
                            {"deny-notice-show", "", {}, {"notice_show"}},
                            {"allow-app-updated", "", {"app_updated"}, {}}},
                           {}};
  return shell::Authority({manifest});
}

shell::Capability cloud_capability(std::vector<std::string> permissions) {
  return {"studio-notices", "", {"https://cloud.example:8443/*"}, {"*"}, std::move(permissions)};
}

TEST(Authority, GuardedCommandsAreRefusedUntilACapabilityGrantsThem) {
  auto authority = notices_authority();
  EXPECT_FALSE(authority.check("notice_show", "studio", "https://cloud.example:8443/").has_value());
  ASSERT_TRUE(authority.add_capability(cloud_capability({"allow-notice-show"})).has_value());
  EXPECT_TRUE(authority.check("notice_show", "studio", "https://cloud.example:8443/").has_value());
  // A permission the capability does not name stays refused.
  EXPECT_FALSE(authority.check("app_updated", "studio", "https://cloud.example:8443/").has_value());
  // Commands no manifest names are not the authority's business.
  EXPECT_TRUE(authority.check("something_else", "studio", "https://evil.example/").has_value());
}

TEST(Authority, OnlyPagesOfThePatternsOriginMatch) {
  auto authority = notices_authority();
  ASSERT_TRUE(authority.add_capability(cloud_capability({"allow-notice-show"})).has_value());
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cloud.example:8443/", true},
      {"https://cloud.example:8443/deep/page?q=1#h", true},
      {"https://CLOUD.example:8443/x", true},
      {"https://cloud.example/", false},
      {"http://cloud.example:8443/", false},
      {"https://cloud.example:8443@evil.example/", false},
      {"https://evil.example/https://cloud.example:8443/", false},
      {"https://cloud.example:84430/", false},
      {"https://cloud.example.evil.example:8443/", false},
      {"data:text/html,https://cloud.example:8443/", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authority.check("notice_show", "studio", c.url).has_value(), c.allowed) << c.url;
  }
}

TEST(Authority, DenyWinsAndWindowsAreMatched) {
  auto authority = notices_authority();
  ASSERT_TRUE(
      authority.add_capability(cloud_capability({"allow-notice-show", "deny-notice-show"})).has_value());
  EXPECT_FALSE(authority.check("notice_show", "studio", "https://cloud.example:8443/").has_value());

  auto only_main = notices_authority();
  shell::Capability capability = cloud_capability({"allow-notice-show"});
  capability.windows = {"studio"};
  ASSERT_TRUE(only_main.add_capability(capability).has_value());
  EXPECT_TRUE(only_main.check("notice_show", "studio", "https://cloud.example:8443/").has_value());
  EXPECT_FALSE(only_main.check("notice_show", "studio-1", "https://cloud.example:8443/").has_value());
}

TEST(Authority, RejectsUnknownPermissionsAndDuplicateCapabilities) {
  auto authority = notices_authority();
  EXPECT_FALSE(authority.add_capability(cloud_capability({"allow-everything"})).has_value());
  ASSERT_TRUE(authority.add_capability(cloud_capability({"allow-notice-show"})).has_value());
  EXPECT_FALSE(authority.add_capability(cloud_capability({"allow-notice-show"})).has_value());
}

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {{"/*", "/", true},          {"/*", "/a/b", true},        {"/*", "", false},
                        {"/a*c", "/abbbc", true},   {"/a*c", "/abd", false},     {"*", "", true},
                        {"/exact", "/exact", true}, {"/exact", "/exact/", false}};
  for (const auto& c : cases)
    EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
