/*
 * Queues scripts in arrival order and hands them over in one batch.
 */
#include "shell/held_scripts.h"

#include <iterator>
#include <utility>

namespace shell {

void HeldScripts::hold(std::string script) {
  scripts_.push_back(std::move(script));
  while (scripts_.size() > kKept) scripts_.pop_front();
}

std::vector<std::string> HeldScripts::load_finished() {
  // The batch goes out once: a second finish returns nothing until page_gone() is called again.
  if (!waiting_ || committed_ != Committed::page) return {};
  waiting_ = false;
  std::vector<std::string> due(std::make_move_iterator(scripts_.begin()),
                               std::make_move_iterator(scripts_.end()));
  scripts_.clear();
  return due;
}

}  // namespace shell
