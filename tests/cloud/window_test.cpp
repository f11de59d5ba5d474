/*
 * Checks how a Cloud address becomes the studio window. The address is reduced to its origin, the
 * page commands are granted to that origin, and the window is created at its root with fixed
 * title, size and user agent. Each case starts a fresh fake application, so the label "studio" and
 * the grants begin unused, and failures are injected by naming the backend call that should fail.
 */
#include "cloud/window.h"

#include <gtest/gtest.h>

#include "support/fake_backend.h"

namespace {

// Builds a manifest with one permission per page command. "notice-show" yields the permission
// "allow-notice-show", which covers the command "notice_show": only the command name swaps dashes
// for underscores.
shell::Context command_context() {
  shell::Context context;
  shell::Manifest manifest{"app", {}, {}};
  for (const char* command : {"notice-permission", "notice-show", "app-updated", "app-restart"}) {
    std::string name = command;
    std::string underscored = name;
    std::replace(underscored.begin(), underscored.end(), '-', '_');
    manifest.permissions.push_back({"allow-" + name, "", {underscored}, {}});
  }
  context.manifests = {manifest};
  return context;
}

struct OpenCase {
  const char* given;
  const char* start;
};

TEST(Open, TheWindowStartsAtTheOriginsRoot) {
  // Path, query and fragment are dropped, scheme and host become lower case, and the default port
  // disappears: ":443/x" gives "/", while ":8443" stays.
  const OpenCase cases[] = {
      {"https://studio.example", "https://studio.example/"},
      {"https://studio.example/deep/path?q=1#frag", "https://studio.example/"},
      {"https://studio.example:443/x", "https://studio.example/"},
      {"https://studio.example:8443", "https://studio.example:8443/"},
      {"HTTPS://Studio.EXAMPLE/", "https://studio.example/"},
  };
  for (const auto& c : cases) {
    shell::Builder builder;
    auto test = fake::start(builder, command_context());
    ASSERT_TRUE(cloud::window::open(test.app, c.given).has_value()) << c.given;
    const auto& window = test.backend->windows()["studio"];
    EXPECT_EQ(window.spec.url, c.start) << c.given;
    EXPECT_EQ(window.spec.title, "Pellix Studio");
    EXPECT_EQ(window.spec.width, 1280);
    EXPECT_EQ(window.spec.height, 840);
    EXPECT_EQ(window.spec.user_agent,
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "PellixStudioDesktop/1");
    EXPECT_EQ(window.spec.init_script, cloud::window::init_script());
  }
}

TEST(Open, GrantsThePageCommandsToTheCloudOriginOnly) {
  shell::Builder builder;
  auto test = fake::start(builder, command_context());
  auto& authority = test.app->authority();
  // Refused before the open, so the grants checked below come from opening the window and not from
  // the context.
  EXPECT_FALSE(authority.check("notice_show", "studio", "https://studio.example:8443/").has_value());
  ASSERT_TRUE(cloud::window::open(test.app, "https://Studio.example:8443/ignored").has_value());
  for (const char* command : {"notice_show", "notice_permission", "app_updated", "app_restart"}) {
    EXPECT_TRUE(authority.check(command, "studio", "https://studio.example:8443/any/page").has_value());
    // Labels of the form "studio-7" share the grant. The port is part of the origin, so the same
    // host without 8443 is refused.
    EXPECT_TRUE(authority.check(command, "studio-7", "https://studio.example:8443/").has_value());
    EXPECT_FALSE(authority.check(command, "studio", "https://studio.example/").has_value());
    EXPECT_FALSE(authority.check(command, "studio", "https://other.example:8443/").has_value());
  }
}

TEST(Open, FailuresLeaveNoWindow) {
  {
    shell::Builder builder;
    auto test = fake::start(builder, command_context());
    EXPECT_FALSE(cloud::window::open(test.app, "not a url").has_value());
    EXPECT_TRUE(test.backend->windows().empty());
    // Nothing was registered either: a later open still succeeds.
    EXPECT_TRUE(cloud::window::open(test.app, "https://studio.example").has_value());
  }
  {
    shell::Builder builder;
    auto test = fake::start(builder, command_context());
    // The error of the folder lookup comes back unchanged, and no window is left behind.
    test.backend->fail("downloads_dir", "unknown_path");
    EXPECT_EQ(cloud::window::open(test.app, "https://studio.example").error().message(), "unknown_path");
    EXPECT_TRUE(test.backend->windows().empty());
  }
  {
    shell::Builder builder;
    auto test = fake::start(builder, command_context());
    test.backend->fail("create_window", "no display");
    EXPECT_EQ(cloud::window::open(test.app, "https://studio.example").error().message(), "no display");
  }
}

}  // namespace
