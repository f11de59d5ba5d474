// Hooks that exist only in test builds (PELLIX_TEST_HOOKS), so the end-to-end
// tests can interrupt an installation between two of its steps. A release
// build compiles them to nothing. Thread rules: any thread.
#pragma once

#include <functional>
#include <string_view>

namespace update {

// Test builds: when the environment names a step in
// PELLIX_TEST_UPDATE_STOP_AT ("staged", "unpacked", "moved_aside",
// "replaced"), writes "update_test_step: <step>" on stderr at that step and
// stops the process (SIGSTOP), for the test to kill it there. Otherwise, and
// always in other builds, an empty function.
std::function<void(std::string_view step)> install_step_hook();

}  // namespace update
