/*
 * Pins down the pure decisions behind notifications on macOS: how an authorization status reads to
 * the page, which option bits are requested, and which bundle paths count as an application. They
 * take plain numbers and strings, so the tests need no notification centre.
 */
#include "notices/macos.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace notices::macos;

TEST(MacAuthorization, EveryStatusMapsToThePagesTextAndOnlyTheUndecidedAsks) {
  struct Case {
    int64_t status;
    std::string text;
  };
  const Case cases[] = {
      {0, "default"},  {1, "denied"}, {2, "granted"},  // authorized
      {3, "granted"},                                  // provisional: delivered quietly, still delivered
      {4, "granted"},                                  // ephemeral
      {5, "granted"},                                  // a status the system may add later
      {-1, "granted"},
  };
  // Just 0 and 1 have texts of their own; any other number, even a negative one, reads as
  // "granted". The yes-or-no answer must agree with the text.
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(status_text(status), text) << status;
    EXPECT_EQ(counts_as_granted(status), text == "granted") << status;
  }
}

TEST(MacAuthorization, RequestAsksForAlertsAndSoundWithoutBadges) {
  // 6 is 2 for sound plus 4 for alerts; the badge bit is 1.
  EXPECT_EQ(authorization_options(), 6u);
  EXPECT_EQ(authorization_options() & kAuthorizationOptionBadge, 0u);
}

TEST(MacWillPresent, BannerListAndSoundButNoBadge) {
  // 26 is 2 for sound, 8 for the list and 16 for the banner.
  EXPECT_EQ(will_present_options(), 26u);
  EXPECT_NE(will_present_options() & kPresentationOptionBanner, 0u);
  EXPECT_NE(will_present_options() & kPresentationOptionList, 0u);
  EXPECT_NE(will_present_options() & kPresentationOptionSound, 0u);
  EXPECT_EQ(will_present_options() & kPresentationOptionBadge, 0u);
  // The deprecated "alert" bit (1 << 2) is not asked for alongside banner and list.
  EXPECT_EQ(will_present_options() & (1u << 2), 0u);
}

TEST(MacCenter, OnlyAnApplicationBundleMayAskTheCentre) {
  // Only the ending counts, and its case matters: a bare ".app" passes, while a trailing slash or
  // ".APP" does not.
  EXPECT_TRUE(runs_from_app_bundle("/Applications/Pellix Studio.app"));
  EXPECT_TRUE(runs_from_app_bundle("/Users/a b/Desktop/x.app"));
  EXPECT_TRUE(runs_from_app_bundle(".app"));
  EXPECT_FALSE(runs_from_app_bundle("app"));
  EXPECT_FALSE(runs_from_app_bundle(""));
  EXPECT_FALSE(runs_from_app_bundle("/usr/local/bin"));  // run from a build folder
  EXPECT_FALSE(runs_from_app_bundle("/Applications/Pellix Studio.app/"));
  EXPECT_FALSE(runs_from_app_bundle("/Applications/Pellix Studio.APP"));
  EXPECT_FALSE(runs_from_app_bundle("/Applications/Pellix Studio.app.zip"));
}

}  // namespace
