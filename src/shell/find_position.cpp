/*
 * Steps a 1-based index around a ring of count_ matches; it stays 0 while there are none.
 */
#include "shell/find_position.h"

#include <string>

namespace shell {

void FindPosition::found(unsigned count) {
  searched_ = true;
  count_ = count;
  index_ = count > 0 ? 1 : 0;
}

void FindPosition::next() {
  if (count_ == 0) return;
  // Of 3 matches, index 3 gives 3 % 3 + 1 = 1, the first again.
  index_ = index_ % count_ + 1;
}

void FindPosition::previous() {
  if (count_ == 0) return;
  index_ = index_ <= 1 ? count_ : index_ - 1;
}

void FindPosition::clear() {
  *this = FindPosition();
}

std::string FindPosition::status() const {
  if (!searched_) return {};
  if (count_ == 0) return "No matches";
  return std::to_string(index_) + " of " + std::to_string(count_);
}

}  // namespace shell
