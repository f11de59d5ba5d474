/*
 * Picks a window's next step after its page's process ends; it keeps no state, so the caller
 * tracks the time since the last end and the own-page count.
 */
#include "cloud/recovery.h"

namespace cloud::recovery {

Action after_termination(shell::PageEvent::Termination why,
                         std::optional<std::chrono::nanoseconds> since_last, int own_pages) {
  using Termination = shell::PageEvent::Termination;
  // The program ended it on purpose and knows what comes next.
  if (why == Termination::by_program) return Action::nothing;
  // Exactly 60 seconds still counts as close; a longer gap reloads whatever own_pages is.
  if (!since_last || *since_last > kCalm) return Action::reload;
  // With 4 shown a fifth follows; at 5 the window waits.
  if (own_pages < kOwnPagesInARow) return Action::own_page;
  return Action::nothing;
}

std::string_view describe(shell::PageEvent::Termination why) {
  using Termination = shell::PageEvent::Termination;
  switch (why) {
    case Termination::crashed:
      return "crashed";
    case Termination::memory_limit:
      return "memory limit";
    case Termination::by_program:
      return "ended by the program";
  }
  return "crashed";
}

}  // namespace cloud::recovery
