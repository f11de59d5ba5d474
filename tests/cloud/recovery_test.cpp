#include "cloud/recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using cloud::recovery::Action;
using Termination = shell::PageEvent::Termination;
using std::chrono::seconds;

TEST(Recovery, AnEndBringsThePageBackOnceAMinuteThenShowsTheOwnPageAndThenWaits) {
  struct Case {
    Termination why;
    std::optional<seconds> since_last;
    int own_pages;
    Action action;
  };
  const Case cases[] = {
      // The first end, or one long after the last: the page comes back.
      {Termination::crashed, std::nullopt, 0, Action::reload},
      {Termination::memory_limit, std::nullopt, 0, Action::reload},
      {Termination::crashed, seconds(61), 0, Action::reload},
      {Termination::crashed, seconds(3600), 4, Action::reload},
      // Again within a minute: the program's own page, never a second reload.
      {Termination::crashed, seconds(1), 0, Action::own_page},
      {Termination::memory_limit, seconds(60), 0, Action::own_page},
      {Termination::crashed, seconds(0), 4, Action::own_page},
      // Even the own page keeps ending: the window waits for the user.
      {Termination::crashed, seconds(2), 5, Action::nothing},
      {Termination::memory_limit, seconds(59), 9, Action::nothing},
      // Ended by the program itself: it knows what comes next.
      {Termination::by_program, std::nullopt, 0, Action::nothing},
      {Termination::by_program, seconds(1), 0, Action::nothing},
  };
  for (const auto& c : cases) {
    std::optional<std::chrono::nanoseconds> since;
    if (c.since_last) since = *c.since_last;
    EXPECT_EQ(cloud::recovery::after_termination(c.why, since, c.own_pages), c.action)
        << "reason " << cloud::recovery::describe(c.why) << ", "
        << (c.since_last ? std::to_string(c.since_last->count()) + " s" : "first") << ", " << c.own_pages
        << " own pages";
  }
}

}  // namespace
