/*
 * Checks what the View menu actions do to the focused window's zoom and how the View items get
 * into a menu. The zoom tests compare two places: the zoom the backend holds for a window and the
 * entry kept under its label in the shared map, which appears only once a zoom has been applied.
 * The menu tests set a default menu, call install_view_menu and read back what was installed. An
 * action returns its error to the caller, while the menu event handler prints it.
 */
#include "app/view_menu.h"

#include <gtest/gtest.h>

#include "app/zooms.h"
#include "shell/macos_menu.h"
#include "support/fake_backend.h"

namespace {

struct ViewFixture : testing::Test {
  void SetUp() override {
    builder.manage(zooms);
    test = fake::start(builder);
    // Two windows are needed to show that zooming one leaves the other alone.
    for (const char* label : {"studio", "studio-1"}) {
      ASSERT_TRUE(test.app->build_window({.label = label}).has_value());
    }
    // Set explicitly, so that the tests do not depend on which window has the focus after both are
    // built.
    focus("studio");
  }
  void focus(const std::string& label) { ASSERT_TRUE(test.backend->focus(label).has_value()); }
  double zoom_of(const std::string& label) { return test.backend->windows()[label].zoom; }
  // Gives nullopt when the label has no entry, which differs from an entry of 1.0. The record must
  // not be poisoned when this is called, because value() needs a successful result.
  std::optional<double> entry(const std::string& label) {
    return zooms
        ->with_lock([&](app::Zooms::Map& map) -> std::optional<double> {
          auto it = map.find(label);
          return it == map.end() ? std::nullopt : std::optional<double>(it->second);
        })
        .value();
  }
  // Collects the zoom of "studio" after every press, whichever window has the focus, so that
  // window has to be focused for the list to mean anything. EXPECT is used because ASSERT cannot
  // return from a function with a result.
  std::vector<double> press(const std::string& id, int times) {
    std::vector<double> seen;
    for (int i = 0; i < times; ++i) {
      EXPECT_TRUE(app::view_menu_action(test.app, id).has_value());
      seen.push_back(zoom_of("studio"));
    }
    return seen;
  }

  std::shared_ptr<app::Zooms> zooms = std::make_shared<app::Zooms>();
  shell::Builder builder;
  fake::TestApp test;
};

TEST_F(ViewFixture, ZoomInClimbsTheStepsAndStopsAtThree) {
  // From 1.0 the steps are a quarter up to 2.0 and a half up to 3.0, where the seventh press
  // changes nothing. These values are exact in binary, so comparing them with == is sound.
  EXPECT_EQ(press("view-zoom-in", 7), (std::vector<double>{1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 3.0}));
  EXPECT_EQ(entry("studio"), 3.0);
}

TEST_F(ViewFixture, ZoomOutStopsAtOneHalf) {
  EXPECT_EQ(press("view-zoom-out", 3), (std::vector<double>{0.75, 0.5, 0.5}));
}

TEST_F(ViewFixture, TwoHundredPercentThenStepsAndActualSize) {
  EXPECT_EQ(press("view-200", 1), std::vector<double>{2.0});
  EXPECT_EQ(press("view-zoom-in", 1), std::vector<double>{2.5});
  EXPECT_EQ(press("view-200", 1), std::vector<double>{2.0});
  // One step below 2.0 is 1.75, although the step above it is 2.5: the step size changes at 2.0.
  EXPECT_EQ(press("view-zoom-out", 1), std::vector<double>{1.75});
  EXPECT_EQ(press("view-actual-size", 1), std::vector<double>{1.0});
  // Actual size stores 1.0 and does not remove the entry.
  EXPECT_EQ(entry("studio"), 1.0);
}

TEST_F(ViewFixture, ReloadKeepsTheEntryAndEachWindowHasItsOwn) {
  press("view-zoom-in", 2);
  ASSERT_TRUE(app::view_menu_action(test.app, "view-reload").has_value());
  EXPECT_EQ(entry("studio"), 1.5);
  focus("studio-1");
  ASSERT_TRUE(app::view_menu_action(test.app, "view-zoom-out").has_value());
  // studio-1 starts from its own 1.0 and goes to 0.75; starting from the 1.5 of the other window
  // would have given 1.25.
  EXPECT_EQ(entry("studio-1"), 0.75);
  EXPECT_EQ(entry("studio"), 1.5);
  EXPECT_EQ(zoom_of("studio"), 1.5);
}

TEST_F(ViewFixture, FailuresLeaveTheMapUnchanged) {
  test.backend->fail("set_zoom", "zoom refused");
  auto failed = app::view_menu_action(test.app, "view-zoom-in");
  EXPECT_EQ(failed.error().message(), "zoom refused");
  // A zoom the window refused must not be recorded, or the next step would start from a value that
  // was never applied.
  EXPECT_EQ(entry("studio"), std::nullopt);

  // Cleared so that the focus query is the only thing that can fail in the second half.
  test.backend->succeed("set_zoom");
  test.backend->fail("is_focused", "focus unknown");
  EXPECT_EQ(app::view_menu_action(test.app, "view-zoom-in").error().message(), "focus unknown");
  EXPECT_EQ(entry("studio"), std::nullopt);
}

TEST_F(ViewFixture, NoFocusedWindowDoesNothing) {
  test.backend->windows()["studio"].focused = false;
  // Having no focused window counts as success, with neither a zoom nor an entry made.
  EXPECT_TRUE(app::view_menu_action(test.app, "view-zoom-in").has_value());
  EXPECT_EQ(zoom_of("studio"), 1.0);
  EXPECT_EQ(entry("studio"), std::nullopt);
}

TEST_F(ViewFixture, APoisonedRecordRefusesAndIsReportedByTheMenuHandler) {
  // The callback changes the map before it throws, leaving a half-finished 9.0 behind. The later
  // calls must refuse the record and not act on that value, which is why the zoom is still 1.0 at
  // the end.
  EXPECT_THROW((void)zooms->with_lock([](app::Zooms::Map& map) {
    map["studio"] = 9.0;
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_EQ(app::view_menu_action(test.app, "view-zoom-in").error().message(), "view_zoom_owner_poisoned");
  testing::internal::CaptureStderr();
  // The same error, this time through the handler, which puts its own code in front and prints one
  // line.
  app::on_menu_event(test.app, "view-zoom-in");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "view_action_failed: view_zoom_owner_poisoned\n");
  EXPECT_EQ(zoom_of("studio"), 1.0);
}

TEST(ViewMenu, EveryViewSubmenuGetsTheItems) {
  shell::Builder builder;
  auto test = fake::start(builder);
  shell::Menu menu = fake::standard_menu();
  // The standard menu already has one View submenu; this adds an empty second one, so both a
  // filled and an empty submenu are covered.
  menu.entries.push_back(shell::MenuEntry::submenu("View", {}));
  test.backend->set_default_menu(menu);
  ASSERT_TRUE(app::install_view_menu(test.app).has_value());
  ASSERT_TRUE(test.backend->menu_installed());
  // Counts the submenus that were checked, since the loop would also pass if it found none.
  int views = 0;
  for (const auto& entry : test.backend->installed_menu().entries) {
    if (entry.text != "View") continue;
    ++views;
    ASSERT_GE(entry.entries.size(), 6u);
    // The new items go at the end, after whatever the submenu held: one separator and five items.
    auto tail = std::vector<shell::MenuEntry>(entry.entries.end() - 6, entry.entries.end());
    EXPECT_EQ(tail[0].kind, shell::MenuEntry::Kind::separator);
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"view-reload", "Reload", "CmdOrCtrl+R"},
        {"view-zoom-in", "Zoom In", "CmdOrCtrl+="},
        {"view-zoom-out", "Zoom Out", "CmdOrCtrl+-"},
        {"view-actual-size", "Actual Size", "CmdOrCtrl+0"},
        {"view-200", "200%", ""}};
    for (size_t i = 0; i < expected.size(); ++i) {
      // The offset of one skips the separator.
      EXPECT_EQ(tail[i + 1].id, std::get<0>(expected[i]));
      EXPECT_EQ(tail[i + 1].text, std::get<1>(expected[i]));
      EXPECT_EQ(tail[i + 1].accelerator, std::get<2>(expected[i]));
    }
  }
  EXPECT_EQ(views, 2);
}

// The View items go into the macOS menu bar too, each key a key equivalent
// AppKit takes: Command with R, "=", "-" and "0".
TEST(ViewMenu, TheMacMenuBarTakesTheItemsWithTheirKeys) {
  shell::Builder builder;
  auto test = fake::start(builder);
  test.backend->set_default_menu(shell::macos::default_menu("Pellix Studio"));
  ASSERT_TRUE(app::install_view_menu(test.app).has_value());
  const auto& bar = test.backend->installed_menu().entries;
  const auto view =
      std::find_if(bar.begin(), bar.end(), [](const auto& entry) { return entry.text == "View"; });
  ASSERT_NE(view, bar.end());
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& entry : view->entries) {
    // Entries without a key, such as "200%", have no equivalent to look up.
    if (entry.accelerator.empty()) continue;
    auto equivalent = shell::macos::key_equivalent(entry.accelerator);
    ASSERT_TRUE(equivalent.has_value()) << entry.accelerator;
    if (entry.kind == shell::MenuEntry::Kind::item) {
      EXPECT_EQ(equivalent->modifiers, shell::macos::kModifierCommand) << entry.id;
      keys.emplace_back(entry.id, equivalent->key);
    }
  }
  // view-200 is missing because it has no key. The exact list also shows that no other item in
  // this submenu carries one.
  EXPECT_EQ(
      keys,
      (std::vector<std::pair<std::string, std::string>>{
          {"view-reload", "r"}, {"view-zoom-in", "="}, {"view-zoom-out", "-"}, {"view-actual-size", "0"}}));
}

TEST(ViewMenu, NoViewSubmenuIsAnErrorAndInstallsNothing) {
  shell::Builder builder;
  auto test = fake::start(builder);
  // The second entry is a plain item that is merely titled "View". The title alone is not enough:
  // the items need a submenu to go into.
  test.backend->set_default_menu(
      {{shell::MenuEntry::submenu("File", {}), shell::MenuEntry::item("view", "View")}});
  EXPECT_EQ(app::install_view_menu(test.app).error().message(), "native_view_menu_missing");
  EXPECT_FALSE(test.backend->menu_installed());
}

}  // namespace
