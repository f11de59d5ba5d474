/*
 * Replays short lists of search events on a FindPosition and compares the status text and index at
 * the end. The index counts from 1, and 0 means there is no current match. It is 0 both before a
 * search and after one that found nothing; only the text tells these apart.
 */
#include "shell/find_position.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Makes the method calls data, so that a case is a plain list of steps.
enum class Step { found, next, previous, clear };

struct Case {
  const char* name;
  std::vector<std::pair<Step, unsigned>> steps;  // the count matters for `found` only
  std::string status;
  unsigned index;
};

TEST(FindPosition, StatusFollowsTheSearch) {
  const std::vector<Case> cases = {
      {"nothing searched yet", {}, "", 0},
      {"a new search starts at the first match", {{Step::found, 12}}, "1 of 12", 1},
      {"next counts up", {{Step::found, 12}, {Step::next, 0}, {Step::next, 0}}, "3 of 12", 3},
      {"next wraps from the last to the first",
       {{Step::found, 3}, {Step::next, 0}, {Step::next, 0}, {Step::next, 0}},
       "1 of 3",
       1},
      {"previous wraps from the first to the last", {{Step::found, 3}, {Step::previous, 0}}, "3 of 3", 3},
      {"previous after next", {{Step::found, 5}, {Step::next, 0}, {Step::previous, 0}}, "1 of 5", 1},
      {"one match stays the one", {{Step::found, 1}, {Step::next, 0}, {Step::previous, 0}}, "1 of 1", 1},
      {"no match", {{Step::found, 0}}, "No matches", 0},
      {"moving without a match stays without",
       {{Step::found, 0}, {Step::next, 0}, {Step::previous, 0}},
       "No matches",
       0},
      {"a new search starts over",
       {{Step::found, 9}, {Step::next, 0}, {Step::next, 0}, {Step::found, 4}},
       "1 of 4",
       1},
      {"clear says nothing", {{Step::found, 4}, {Step::next, 0}, {Step::clear, 0}}, "", 0},
  };
  for (const auto& c : cases) {
    // A new object for each case, so no position carries over. With three matches, found gives 1
    // and three next() calls give 2, 3 and 1 again.
    shell::FindPosition position;
    for (const auto& [step, count] : c.steps) {
      switch (step) {
        case Step::found:
          position.found(count);
          break;
        case Step::next:
          position.next();
          break;
        case Step::previous:
          position.previous();
          break;
        case Step::clear:
          position.clear();
          break;
      }
    }
    EXPECT_EQ(position.status(), c.status) << c.name;
    EXPECT_EQ(position.index(), c.index) << c.name;
  }
}

}  // namespace
