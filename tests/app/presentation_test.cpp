/*
 * Checks, against a fake backend, when the window labelled "studio" is shown, hidden, minimised or
 * really closed, and which events bring it back. The window tests get a new app from SetUp, open
 * windows by label, then send events through test.host or call the app functions directly, and
 * read the result from the backend's window state and call log. Failures are injected by operation
 * name and seen as lines on standard error, so capturing has to start before the call that fails.
 * The zoom record is shared with the app, which lets tests look into it or poison it.
 */
#include "app/presentation.h"

#include <gtest/gtest.h>

#include "app/tray.h"
#include "app/view_menu.h"
#include "app/zooms.h"
#include "support/fake_backend.h"

namespace {

struct PresentationFixture : testing::Test {
  void SetUp() override {
    // Both registrations go in before the app starts: the handler decides what a close request
    // does and drops the zoom of a destroyed window.
    builder.manage(zooms).on_window_event(app::on_window_event);
    test = fake::start(builder);
  }
  void open(const std::string& label) { ASSERT_TRUE(test.app->build_window({.label = label}).has_value()); }
  // True means that the close was held back and the window still exists; false lets it close.
  bool close_prevented(const std::string& label) { return test.host->on_close_requested(label); }

  std::shared_ptr<app::Zooms> zooms = std::make_shared<app::Zooms>();
  shell::Builder builder;
  fake::TestApp test;
};

TEST_F(PresentationFixture, ShowDoesNothingWithoutTheStudioWindow) {
  testing::internal::CaptureStderr();
  app::show(test.app);
  // A missing window is not a failure: nothing is printed and the backend is not even called.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(test.backend->calls().empty());
}

TEST_F(PresentationFixture, ShowThenFocusAndTheirFailures) {
  open("studio");
  test.backend->windows()["studio"].visible = false;
  app::show(test.app);
  EXPECT_TRUE(test.backend->windows()["studio"].visible);
  EXPECT_TRUE(test.backend->windows()["studio"].focused);

  test.backend->fail("show", "cannot show");
  testing::internal::CaptureStderr();
  app::show(test.app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "show_window_failed: cannot show\n");
  // The failed attempt is logged too, so the last entry can show that nothing followed it.
  auto calls = test.backend->calls();
  EXPECT_EQ(calls.back(), "show studio");  // no focus after a failed show

  // An injected failure stays until it is cleared, and with show still failing the focus step
  // would not be reached.
  test.backend->succeed("show");
  test.backend->fail("focus", "cannot focus");
  testing::internal::CaptureStderr();
  app::show(test.app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "show_window_failed: cannot focus\n");
}

TEST_F(PresentationFixture, ClosingStudioHidesItAndOtherWindowsReallyClose) {
  open("studio");
  open("studio-1");
  // With a tray host reported, closing hides the window instead of minimising it.
  test.host->on_tray_host(true);
  EXPECT_TRUE(close_prevented("studio"));
  EXPECT_FALSE(test.backend->windows()["studio"].visible);
  // The label must match exactly: a longer label that begins with "studio" and one that differs
  // only in case are both let go.
  EXPECT_FALSE(close_prevented("studio-1"));
  EXPECT_FALSE(close_prevented("Studio"));

  test.backend->fail("hide", "cannot hide");
  testing::internal::CaptureStderr();
  // The close is held back even when hiding fails, so a refused hide does not destroy the window.
  EXPECT_TRUE(close_prevented("studio"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hide_window_failed: cannot hide\n");
}

// Without a tray to come back from, a hidden window would be lost to the
// user: closing minimises it instead, whatever the tray did before.
TEST_F(PresentationFixture, ClosingStudioMinimisesItWhileNoTrayIsShown) {
  open("studio");
  auto& studio = test.backend->windows()["studio"];
  struct Step {
    std::optional<bool> host;  // what the desktop reports before the close
    // Hidden and minimised exclude each other here, so one flag gives both expectations: true
    // means invisible and not minimised, false means visible and minimised.
    bool hidden;
  };
  // The order matters because the last report carries over. The step without a report has to come
  // first, while the desktop has said nothing yet; the later ones go from present to gone and
  // back.
  for (const Step step :
       {Step{std::nullopt, false}, Step{true, true}, Step{false, false}, Step{true, true}}) {
    if (step.host) test.host->on_tray_host(*step.host);
    // Undoes the step before. Without it the second step would still find the window minimised by
    // the first.
    app::show(test.app);
    EXPECT_TRUE(close_prevented("studio"));
    EXPECT_EQ(studio.visible, !step.hidden);
    EXPECT_EQ(studio.minimized, !step.hidden);
  }

  test.host->on_tray_host(false);
  test.backend->fail("minimize", "cannot minimise");
  app::show(test.app);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(close_prevented("studio"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "minimize_window_failed: cannot minimise\n");
  // When minimising fails the window stays on screen, where the user can still reach it.
  EXPECT_TRUE(studio.visible);
}

// The tray goes away while the window is hidden behind it: the window comes
// back minimised. A visible or missing window is left as it is.
TEST_F(PresentationFixture, TheTrayLeavingBringsAHiddenStudioBackMinimised) {
  ASSERT_TRUE(app::create_tray(test.app).has_value());
  // Taken after the tray is made, so that its own calls do not count below.
  const auto tray_calls = test.backend->calls().size();
  test.host->on_tray_host(false);  // no window yet: nothing to do
  EXPECT_EQ(test.backend->calls().size(), tray_calls);

  open("studio");
  auto& studio = test.backend->windows()["studio"];
  test.host->on_tray_host(true);
  EXPECT_TRUE(close_prevented("studio"));
  ASSERT_FALSE(studio.visible);
  // Hearing again that the host is present changes nothing; only its loss brings the window back.
  test.host->on_tray_host(true);
  EXPECT_FALSE(studio.visible);
  test.host->on_tray_host(false);
  EXPECT_TRUE(studio.visible);
  EXPECT_TRUE(studio.minimized);

  app::show(test.app);
  const auto before = test.backend->calls().size();
  test.host->on_tray_host(false);
  EXPECT_FALSE(studio.minimized);
  EXPECT_EQ(test.backend->calls().size(), before + 1);  // only asked whether it is shown
}

TEST_F(PresentationFixture, ADestroyedWindowForgetsItsZoom) {
  open("studio");
  open("studio-1");
  // The zoom action goes to the focused window, so studio-1 alone gets an entry, and an empty map
  // later means that this entry was removed.
  ASSERT_TRUE(test.backend->focus("studio-1").has_value());
  ASSERT_TRUE(app::view_menu_action(test.app, "view-200").has_value());
  test.backend->destroy("studio-1");
  auto remaining = zooms->with_lock([](app::Zooms::Map& map) { return map.size(); });
  EXPECT_EQ(remaining.value(), 0u);

  open("studio-1");
  // The new window starts at 1.0 and does not inherit the 2.0 set under the same label.
  EXPECT_EQ(test.backend->windows()["studio-1"].zoom, 1.0);
}

TEST_F(PresentationFixture, APoisonedRecordIsReportedOnDestruction) {
  open("studio-1");
  // An exception that leaves the callback reaches the caller and also poisons the record, so the
  // next access gets an error instead of the map.
  EXPECT_ANY_THROW((void)zooms->with_lock([](app::Zooms::Map&) -> int { throw 1; }));
  testing::internal::CaptureStderr();
  test.backend->destroy("studio-1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "view_zoom_owner_poisoned\n");
}

TEST_F(PresentationFixture, SecondLaunchReopenAndTrayShowTheWindow) {
  open("studio");
  // Changes the fake's state directly between triggers, so that each check for a visible window
  // depends on the call just before it.
  auto hide = [&] { test.backend->windows()["studio"].visible = false; };
  hide();
  app::on_second_instance(test.app, {"pellix-studio"}, "/");
  EXPECT_TRUE(test.backend->windows()["studio"].visible);
  hide();
  app::on_run_event(test.app, shell::RunEvent::reopen);
  EXPECT_TRUE(test.backend->windows()["studio"].visible);
  hide();
  // The counter-case: becoming ready must not show a hidden window.
  app::on_run_event(test.app, shell::RunEvent::ready);
  EXPECT_FALSE(test.backend->windows()["studio"].visible);
  app::on_tray_event(test.app, "show");
  EXPECT_TRUE(test.backend->windows()["studio"].visible);
  EXPECT_FALSE(test.backend->quit_code().has_value());
  // Item ids are case-sensitive, so "Quit" is ignored and only "quit" ends the app, with code 0.
  app::on_tray_event(test.app, "Quit");
  EXPECT_FALSE(test.backend->quit_code().has_value());
  app::on_tray_event(test.app, "quit");
  EXPECT_EQ(test.backend->quit_code(), 0);
}

TEST(Tray, OpaqueGreenSquareAndTwoItems) {
  auto image = app::tray_image();
  ASSERT_EQ(image.size(), 1024u);
  // Four bytes make one pixel, the last being its opacity: 1024 bytes are 256 pixels, or 16 by 16
  // for a square.
  for (size_t i = 0; i < image.size(); i += 4) {
    ASSERT_EQ(image[i], 0x50);
    ASSERT_EQ(image[i + 1], 0xA0);
    ASSERT_EQ(image[i + 2], 0x6E);
    ASSERT_EQ(image[i + 3], 0xFF);
  }
  shell::Builder builder;
  auto test = fake::start(builder);
  ASSERT_TRUE(app::create_tray(test.app).has_value());
  ASSERT_EQ(test.backend->trays().size(), 1u);
  const auto& entries = test.backend->trays()[0].menu.entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "show");
  EXPECT_EQ(entries[0].text, "Open Pellix Studio");
  EXPECT_EQ(entries[1].id, "quit");
  EXPECT_EQ(entries[1].text, "Quit Pellix Studio");

  test.backend->fail("add_tray", "no status area");
  // The backend's message comes back unchanged in the result.
  EXPECT_EQ(app::create_tray(test.app).error().message(), "no status area");
}

}  // namespace
