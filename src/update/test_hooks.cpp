#include "update/test_hooks.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/report.h"

namespace update {

InstallHooks install_test_hooks() {
  InstallHooks hooks;
#if defined(PELLIX_TEST_HOOKS)
  const char* stop_at = std::getenv("PELLIX_TEST_UPDATE_STOP_AT");
  if (stop_at != nullptr && *stop_at != '\0') {
    hooks.between_steps = [target = std::string(stop_at)](std::string_view step) {
      if (step != target) return;
      base::report("update_test_step", step);
      ::raise(SIGSTOP);
    };
  }
  const char* no_exchange = std::getenv("PELLIX_TEST_UPDATE_NO_EXCHANGE");
  if (no_exchange != nullptr && std::string(no_exchange) == "1") {
    hooks.exchange = [](const std::filesystem::path&, const std::filesystem::path&) { return ENOSYS; };
  }
  const char* elevator = std::getenv("PELLIX_TEST_UPDATE_ELEVATOR");
  if (elevator != nullptr && *elevator != '\0') {
    hooks.exchange = [](const std::filesystem::path&, const std::filesystem::path&) { return EACCES; };
    hooks.privileged_replace = [program = std::filesystem::path(elevator)](
                                   const std::filesystem::path& source, const std::filesystem::path& bundle) {
      return run_elevated(program, {update_helper(bundle).string(), source.string(), bundle.string()});
    };
  }
#endif
  return hooks;
}

}  // namespace update
