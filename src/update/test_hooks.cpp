#include "update/test_hooks.h"

#include <signal.h>

#include <cstdlib>
#include <string>

#include "base/report.h"

namespace update {

std::function<void(std::string_view)> install_step_hook() {
#if defined(PELLIX_TEST_HOOKS)
  const char* stop_at = std::getenv("PELLIX_TEST_UPDATE_STOP_AT");
  if (stop_at == nullptr || *stop_at == '\0') return {};
  return [target = std::string(stop_at)](std::string_view step) {
    if (step != target) return;
    base::report("update_test_step", step);
    ::raise(SIGSTOP);
  };
#else
  return {};
#endif
}

}  // namespace update
