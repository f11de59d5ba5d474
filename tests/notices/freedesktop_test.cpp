/*
 * Covers what is sent to the desktop's notification service and what is remembered afterwards. A
 * notice is turned into call arguments without touching its texts, and a bounded table keeps the
 * link for each id so that a later click can find it.
 */
#include "notices/freedesktop.h"

#include <gtest/gtest.h>

namespace {

namespace fd = notices::freedesktop;

TEST(NotifyArguments, CarryTheTextsTheDefaultActionAndTheSound) {
  notices::Notice notice{"pellix-1", " Title\n", "<b>body</b>", "#c1", false};
  auto sounding = fd::notify_arguments("Pellix Studio", "com.example.app", notice);
  EXPECT_EQ(sounding.app_name, "Pellix Studio");
  EXPECT_EQ(sounding.desktop_entry, "com.example.app");
  EXPECT_EQ(sounding.summary, " Title\n");
  EXPECT_EQ(sounding.body, "<b>body</b>");
  EXPECT_EQ(sounding.replaces_id, 0u);
  // The list alternates keys and labels: "default" is the key, "Open" its label.
  EXPECT_EQ(sounding.actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_FALSE(sounding.suppress_sound);
  EXPECT_EQ(sounding.sound_name, "message-new-instant");

  notice.mute = true;
  auto silent = fd::notify_arguments("Pellix Studio", "com.example.app", notice);
  EXPECT_TRUE(silent.suppress_sound);
  EXPECT_EQ(silent.sound_name, std::nullopt);
}

TEST(Deliveries, RememberUntilClosedAndForgetTheOldestBeyondCapacity) {
  fd::Deliveries deliveries(3);
  deliveries.remember(1, "#c1");
  deliveries.remember(2, "#c2");
  deliveries.remember(3, "");
  EXPECT_EQ(deliveries.link(1), "#c1");
  // An empty link is still a known delivery, unlike an id that was never remembered.
  EXPECT_EQ(deliveries.link(3), "");
  EXPECT_EQ(deliveries.link(4), std::nullopt);

  deliveries.forget(2);
  EXPECT_EQ(deliveries.link(2), std::nullopt);
  deliveries.forget(2);  // a second close changes nothing
  EXPECT_EQ(deliveries.size(), 2u);

  deliveries.remember(4, "#c4");
  deliveries.remember(5, "#c5");  // four live: the oldest (1) goes
  EXPECT_EQ(deliveries.link(1), std::nullopt);
  EXPECT_EQ(deliveries.size(), 3u);

  // A service that starts over reuses ids: the newer link counts, and is the newest.
  deliveries.remember(3, "#c3-again");
  // Remembering 3 again moved it behind 4 and 5, so the order is 4, 5, 3. Adding 6 exceeds the
  // capacity of three and drops 4, not 3.
  deliveries.remember(6, "#c6");
  EXPECT_EQ(deliveries.link(3), "#c3-again");
  EXPECT_EQ(deliveries.link(4), std::nullopt);
  EXPECT_EQ(deliveries.link(5), "#c5");
}

}  // namespace
