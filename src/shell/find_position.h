// Where a find in page stands among the matches of its text, and what the
// find bar says of it ("3 of 12", "No matches").
// Thread rules: a plain value.
#pragma once

#include <string>

namespace shell {

class FindPosition {
 public:
  // A search from the top of the page found `count` matches; the first of
  // them is the current one.
  void found(unsigned count);
  // The search moved on to the next or the previous match, wrapping around
  // at either end.
  void next();
  void previous();
  // No search: the text was emptied or the bar closed.
  void clear();

  unsigned count() const { return count_; }
  // 1-based; 0 without a match.
  unsigned index() const { return index_; }
  // "" before any search, "No matches", or "3 of 12".
  std::string status() const;

 private:
  bool searched_ = false;
  unsigned count_ = 0;
  unsigned index_ = 0;
};

}  // namespace shell
