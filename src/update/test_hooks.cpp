/*
 * Builds an installation's hooks, and its package size limit, from environment variables read anew
 * at each call. Each variable that is set fills its own part of the hooks and leaves the rest at
 * their defaults, so several can act in one run. Without PELLIX_TEST_HOOKS the environment is not
 * consulted at all.
 */
#include "update/test_hooks.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/report.h"
#include "update/durable.h"

namespace update {
namespace {

// Whether the comma-separated list `steps` names `step`.
[[maybe_unused]] bool names_step(std::string_view steps, std::string_view step) {
  while (!steps.empty()) {
    const size_t comma = steps.find(',');
    // Whole names are compared, so "pack" does not match "unpacked". For "staged,synced" and the
    // step "synced", the first pass compares "staged" and drops seven characters, and the second
    // finds the match.
    if (steps.substr(0, comma) == step) return true;
    if (comma == std::string_view::npos) break;
    steps.remove_prefix(comma + 1);
  }
  return false;
}

// A write to disk that a slow disk holds up for twenty seconds.
[[maybe_unused]] int held_sync(int fd) {
  ::sleep(20);
  return ::syncfs(fd) == 0 ? 0 : errno;
}

}  // namespace

InstallHooks install_test_hooks() {
  InstallHooks hooks;
#if defined(PELLIX_TEST_HOOKS)
  const char* stop_at = std::getenv("PELLIX_TEST_UPDATE_STOP_AT");
  if (stop_at != nullptr && *stop_at != '\0') {
    // The hook keeps its own copy of the list, because a later change to the environment may
    // invalidate the pointer from getenv.
    hooks.between_steps = [targets = std::string(stop_at)](std::string_view step) {
      if (!names_step(targets, step)) return;
      base::report("update_test_step", step);
      ::raise(SIGSTOP);
    };
  }
  const char* hold_sync = std::getenv("PELLIX_TEST_UPDATE_HOLD_SYNC");
  // Only the exact value 1 counts: "0" or "true" leaves the default in place.
  if (hold_sync != nullptr && std::string(hold_sync) == "1") {
    hooks.sync_file_system = [](const std::filesystem::path& inside, std::stop_token stop) {
      base::report("update_test_step", "syncing");
      return call_apart(inside, held_sync, std::move(stop));
    };
  }
  const char* no_exchange = std::getenv("PELLIX_TEST_UPDATE_NO_EXCHANGE");
  if (no_exchange != nullptr && std::string(no_exchange) == "1") {
    // Answers with an error number, as exchange_paths does on failure, and touches neither path.
    hooks.exchange = [](const std::filesystem::path&, const std::filesystem::path&) { return ENOSYS; };
  }
  const char* elevator = std::getenv("PELLIX_TEST_UPDATE_ELEVATOR");
  if (elevator != nullptr && *elevator != '\0') {
    hooks.folder_unwritable = true;
    hooks.privileged_install = [program = std::filesystem::path(elevator)](
                                   const NewVersion& update, const std::filesystem::path& bundle,
                                   std::stop_token stop) {
      std::vector<std::string> args{update_helper(bundle).string()};
      for (auto& arg : helper_arguments(update, bundle)) args.push_back(std::move(arg));
      return run_elevated(program, args, update.package.fd(), std::move(stop));
    };
  }
#endif
  return hooks;
}

uint64_t package_limit() {
#if defined(PELLIX_TEST_HOOKS)
  if (const char* limit = std::getenv("PELLIX_TEST_UPDATE_PACKAGE_LIMIT");
      limit != nullptr && *limit != '\0') {
    return std::strtoull(limit, nullptr, 10);
  }
#endif
  return kMaxPackageBytes;
}

}  // namespace update
