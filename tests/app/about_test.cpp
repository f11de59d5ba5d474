/*
 * Checks the About entry from menu to box: how many a menu ends up with, what the box says, and
 * which window shows it. The menu test counts entries through every level of submenus. The window
 * test sends the menu event to an application on a fake backend and reads back the boxes recorded
 * for each window.
 */
#include "app/about.h"

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/view_menu.h"
#include "pellix/settings.h"
#include "shell/macos_menu.h"
#include "support/fake_backend.h"

namespace {

// Counts both forms an About entry can take, the program's own item and the platform's predefined
// one, and calls itself for each submenu. A menu holding one of each would give 2.
int abouts_in(const std::vector<shell::MenuEntry>& entries) {
  int found = 0;
  for (const auto& entry : entries) {
    if (entry.id == app::kAboutItem ||
        (entry.kind == shell::MenuEntry::Kind::predefined && entry.id == "about")) {
      ++found;
    }
    found += abouts_in(entry.entries);
  }
  return found;
}

TEST(AboutMenu, TheLinuxMenuGetsHelpAboutAndTheMacMenuKeepsItsOwn) {
  struct Case {
    const char* name;
    shell::Menu menu;
    bool help_added;
  };
  const std::vector<Case> cases = {
      {"no About yet", fake::standard_menu(), true},
      {"the macOS application menu's About", shell::macos::default_menu("Pellix Studio"), false},
  };
  for (const auto& c : cases) {
    // The cases are const, so the menu is changed in a copy.
    shell::Menu menu = c.menu;
    app::add_help_menu(menu);
    // One is expected either way: the first menu gains its About, and the second would reach 2 if
    // another were added.
    EXPECT_EQ(abouts_in(menu.entries), 1) << c.name;
    // Help has to be the last top-level entry to count as added.
    const bool added = !menu.entries.empty() && menu.entries.back().text == "Help";
    EXPECT_EQ(added, c.help_added) << c.name;
    if (added) {
      ASSERT_EQ(menu.entries.back().entries.size(), 1u);
      EXPECT_EQ(menu.entries.back().entries[0].text, "About Pellix Studio");
    }
  }
}

TEST(AboutMenu, TheBoxSaysWhatIsBuiltIn) {
  const shell::About about = app::about_box();
  EXPECT_EQ(about.name, "Pellix Studio");
  EXPECT_EQ(about.version, pellix::settings::version);
  EXPECT_EQ(about.copyright, app::kCopyright);
  EXPECT_EQ(about.website, "https://pellix.app/");
  EXPECT_EQ(about.support_mail, std::string("mailto:") + pellix::settings::support_mail);
}

TEST(AboutMenu, TheItemShowsTheBoxOverTheFocusedWindowElseTheStudio) {
  shell::Builder builder;
  auto test = fake::start(builder);
  ASSERT_TRUE(test.app->build_window({.label = "studio"}).has_value());
  ASSERT_TRUE(test.app->build_window({.label = "studio-1"}).has_value());
  auto shown = [&](const std::string& label) { return test.backend->windows()[label].abouts.size(); };

  ASSERT_TRUE(test.backend->focus("studio-1").has_value());
  app::on_menu_event(test.app, app::kAboutItem);
  EXPECT_EQ(shown("studio-1"), 1u);
  EXPECT_EQ(test.backend->windows()["studio-1"].abouts[0].name, "Pellix Studio");

  // No window has the focus (the focused one closed, the program behind
  // another): the studio window shows it.
  ASSERT_TRUE(test.backend->close("studio-1").has_value());
  app::on_menu_event(test.app, app::kAboutItem);
  // Boxes add up per window, so exactly 1 here also shows that the first event did not reach the
  // studio window.
  EXPECT_EQ(shown("studio"), 1u);

  // A backend that cannot show it: one line on standard error.
  test.backend->fail("show_about", "about_unavailable");
  // Capture starts just before the event, so the exact comparison below allows this one line and
  // nothing else.
  testing::internal::CaptureStderr();
  app::on_menu_event(test.app, app::kAboutItem);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "about_failed: about_unavailable\n");
}

}  // namespace
