#include "shell/held_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shell::HeldScripts;

// One step of a window's life: a script for the page, or an event of its page.
enum class Step { gone, script, started, committed, committed_own_page, failed, finished };

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Scripts run at each finished load, in order (scripts are numbered from 1
  // as they come).
  std::vector<std::vector<std::string>> runs;
  bool waiting_after;
};

std::vector<std::vector<std::string>> replay(HeldScripts& held, const std::vector<Step>& steps) {
  std::vector<std::vector<std::string>> runs;
  int scripts = 0;
  for (Step step : steps) {
    switch (step) {
      case Step::gone:
        held.page_gone();
        break;
      case Step::script:
        // The window runs it at once unless the page is down.
        ++scripts;
        if (held.waiting()) held.hold("s" + std::to_string(scripts));
        break;
      case Step::started:
        held.load_started();
        break;
      case Step::committed:
      case Step::committed_own_page:
        held.load_committed(step == Step::committed_own_page);
        break;
      case Step::failed:
        held.load_failed();
        break;
      case Step::finished:
        if (auto due = held.load_finished(); !due.empty()) runs.push_back(due);
        break;
    }
  }
  return runs;
}

TEST(HeldScripts, RunOnceInThePageThatComesBackAndNeverOnAFailureOrTheOwnPage) {
  using enum Step;
  const std::vector<Case> cases = {
      {"a page that never went holds nothing", {script, started, committed, finished}, {}, false},
      {"the page comes back", {gone, script, script, started, committed, finished}, {{"s1", "s2"}}, false},
      {"not on the own page, then on the page",
       {gone, script, started, committed_own_page, finished, script, started, committed, finished},
       {{"s1", "s2"}},
       false},
      {"a load that failed before its document came keeps them for the next",
       {gone, script, started, failed, finished, started, committed_own_page, finished, script, started,
        committed, finished},
       {{"s1", "s2"}},
       false},
      {"a document that failed after it came keeps them too",
       {gone, script, started, committed, failed, finished, started, committed, finished},
       {{"s1"}},
       false},
      {"a load replaced before its document came: its late failure does not count against the next",
       {gone, script, started, started, failed, committed, finished},
       {{"s1"}},
       false},
      {"a load that never committed: its end runs nothing", {gone, script, started, finished}, {}, true},
      {"the own page's end reported after the next load was asked for",
       {gone, started, committed_own_page, script, finished, started, committed, finished},
       {{"s1"}},
       false},
      {"still down: they wait", {gone, script, started, failed, finished}, {}, true},
      {"each time the page goes they wait again",
       {gone, script, started, committed, finished, script, gone, script, started, committed, finished},
       {{"s1"}, {"s3"}},
       false},
      {"the newest are kept",
       {gone, script, script, script, script, script, script, script, script, script, script, started,
        committed, finished},
       {{"s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"}},
       false},
  };
  for (const auto& c : cases) {
    HeldScripts held;
    EXPECT_EQ(replay(held, c.steps), c.runs) << c.name;
    EXPECT_EQ(held.waiting(), c.waiting_after) << c.name;
  }
}

}  // namespace
