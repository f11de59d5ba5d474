#include "app/assembly.h"

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/window_icon.h"
#include "support/fake_backend.h"
#include "update/update.h"

namespace {

TEST(Config, VersionAndCommandPermissions) {
  shell::Context context = app::build_context_on_large_stack();
  EXPECT_EQ(context.product_name, "Pellix Studio");
  EXPECT_EQ(context.version.major, 0u);
  EXPECT_EQ(context.version.minor, 2u);
  EXPECT_EQ(context.version.patch, 5808u);
  EXPECT_EQ(context.version.to_string(), "0.2.5808");
  // Four labels of the maker's domain; a development build adds ".Devel", so
  // that it never meets an installed program on the desktop.
  std::string identifier = context.identifier;
  if (identifier.ends_with(".Devel")) identifier.resize(identifier.size() - 6);
  EXPECT_EQ(identifier.size(), 28u);
  EXPECT_EQ(std::count(identifier.begin(), identifier.end(), '.'), 3);
  // The window icon in every size windows offer, made when the program was
  // built and read in place from the program's data, one size after another.
  ASSERT_EQ(context.window_icons.size(), std::size(app::kWindowIconSizes));
  for (size_t i = 0; i < context.window_icons.size(); ++i) {
    const auto& image = context.window_icons[i];
    EXPECT_EQ(image.size, app::kWindowIconSizes[i]);
    EXPECT_EQ(image.rgba.size(), static_cast<size_t>(image.size * image.size * 4));
    if (i > 0) {
      EXPECT_EQ(image.rgba.data(),
                context.window_icons[i - 1].rgba.data() + context.window_icons[i - 1].rgba.size());
    }
  }
  EXPECT_EQ(app::window_icons()[0].rgba.data(), context.window_icons[0].rgba.data());
  EXPECT_EQ(context.icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.icns"}));

  // Nothing is granted at start: every page command is refused, whatever the page.
  shell::Authority authority(context.manifests);
  for (const char* command : {"app_restart", "app_updated", "notice_permission", "notice_show"}) {
    EXPECT_TRUE(authority.guards(command)) << command;
    EXPECT_FALSE(authority.check(command, "studio", "https://studio.pellix.app/").has_value()) << command;
  }
  EXPECT_FALSE(authority.guards("Notice_show"));
}

TEST(Config, ManifestHasOneAllowAndOneDenyPerCommand) {
  auto manifest = app::command_manifest();
  ASSERT_EQ(manifest.permissions.size(), 8u);
  for (const auto& permission : manifest.permissions) {
    EXPECT_EQ(permission.allow.size() + permission.deny.size(), 1u) << permission.identifier;
  }
  EXPECT_EQ(manifest.permissions[0].identifier, "allow-app-restart");
  EXPECT_EQ(manifest.permissions[0].allow, std::vector<std::string>{"app_restart"});
  EXPECT_EQ(manifest.permissions[7].identifier, "deny-notice-show");
  EXPECT_EQ(manifest.permissions[7].deny, std::vector<std::string>{"notice_show"});
}

TEST(Assembly, AFailingBuildEndsWithStatus101) {
  EXPECT_EXIT(
      {
        shell::Builder builder;
        (void)app::build_or_exit(builder, {}, nullptr);
      },
      testing::ExitedWithCode(101), "Pellix Studio initialization: no platform backend");
}

TEST(Assembly, WithoutADisplayStartUpEndsBeforeTheSingleInstanceClaim) {
  EXPECT_EXIT(
      {
        auto backend = std::make_unique<fake::Backend>();
        backend->set_display(false);
        // Reached, the claim would end the start with status 101 instead.
        backend->fail("claim_single_instance", "claimed");
        shell::Builder builder = app::make_builder();
        (void)app::build_or_exit(builder, app::build_context_on_large_stack(), std::move(backend));
      },
      testing::ExitedWithCode(app::kNoDisplayStatus), "^display_unavailable: [^\n]+\n$");
}

TEST(Assembly, SetupWithoutAViewMenuEndsStartupBeforeAnyWindow) {
  EXPECT_EXIT(
      {
        auto backend = std::make_unique<fake::Backend>();
        backend->set_default_menu({{shell::MenuEntry::submenu("File", {})}});
        shell::Builder builder = app::make_builder();
        auto application =
            app::build_or_exit(builder, app::build_context_on_large_stack(), std::move(backend));
        auto host = shell::make_host(application.handle());
        host->on_ready();
      },
      testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: native_view_menu_missing");
}

TEST(Assembly, SetupStartsTheStudioPageBeforeTheTrayAndShowsTheWindowLast) {
  auto backend = std::make_unique<fake::Backend>();
  fake::Backend* fake = backend.get();
  shell::Builder builder = app::make_builder();
  auto application = app::build_or_exit(builder, app::build_context_on_large_stack(), std::move(backend));
  auto host = shell::make_host(application.handle());
  host->on_ready();
  auto calls = fake->calls();
  auto position = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  ASSERT_LT(position("show studio"), static_cast<long>(calls.size()));
  EXPECT_LT(position("set_menu"), position("create_window studio"));
  EXPECT_LT(position("create_window studio"), position("add_tray"));
  EXPECT_LT(position("add_tray"), position("show studio"));
  EXPECT_LT(position("show studio"), position("focus studio"));
  ASSERT_TRUE(fake->windows().count("studio"));
  const auto& window = fake->windows()["studio"];
  // Built hidden, already loading its page; visible once set-up is done.
  EXPECT_FALSE(window.spec.visible);
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.spec.url, window.url);
  EXPECT_EQ(window.spec.title, "Pellix Studio");
  EXPECT_EQ(window.spec.width, 1280);
  EXPECT_EQ(window.spec.height, 840);
  EXPECT_TRUE(window.spec.user_agent.ends_with(") PellixStudioDesktop/1"));
  EXPECT_NE(application.handle()->state().get<update::Installed>(), nullptr);
  // The window's handlers hold the application; let it go.
  fake->windows().clear();
}

// Each step of set-up that can fail ends it with its own error, and no
// window is ever shown: the studio window, when it was already built, stays
// hidden (the framework then ends the program).
TEST(Assembly, EveryFailingSetupStepLeavesNoWindowShown) {
  struct Case {
    const char* op;
    const char* message;
  };
  const Case cases[] = {
      {"set_menu", "menu_refused"},
      {"downloads_dir", "unknown_path"},
      {"create_window", "display_unavailable"},
      {"add_tray", "tray_refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto backend = std::make_unique<fake::Backend>();
    fake::Backend* fake = backend.get();
    fake->fail(c.op, c.message);
    shell::Builder builder = app::make_builder();
    auto application = app::build_or_exit(builder, app::build_context_on_large_stack(), std::move(backend));
    auto done = app::setup(application.handle());
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), c.message);
    for (const auto& call : fake->calls()) EXPECT_FALSE(call.starts_with("show")) << call;
    for (const auto& [label, window] : fake->windows()) EXPECT_FALSE(window.visible) << label;
    // The process ends now: no update check may be under way in it.
    EXPECT_EQ(application.handle()->state().get<update::Installed>(), nullptr) << "an update task started";
    fake->windows().clear();
  }
}

}  // namespace
