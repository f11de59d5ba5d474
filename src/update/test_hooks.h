// Hooks that exist only in test builds (PELLIX_TEST_HOOKS), so the end-to-end
// tests can interrupt an installation between two of its steps, force the
// swap that file systems without an exchange get, and stand in for the
// administrator prompt. A release build compiles them to nothing.
// Thread rules: any thread.
#pragma once

#include "update/install.h"

namespace update {

// Test builds, from the environment:
// - PELLIX_TEST_UPDATE_STOP_AT names steps ("staged", "unpacked",
//   "checked", "synced", "replaced"; several separated by commas): at each
//   "update_test_step: <step>" goes to stderr and the process stops
//   (SIGSTOP), for the test to look at that state, kill it there or let it
//   go on (SIGCONT). The update helper reads it too, for its own steps;
// - PELLIX_TEST_UPDATE_HOLD_SYNC=1: the write to disk of the new tree says
//   "update_test_step: syncing" on stderr and is held up for twenty seconds,
//   as a slow disk would (in its own process, as every such write is);
// - PELLIX_TEST_UPDATE_NO_EXCHANGE=1: the file system is taken to have no
//   exchange, so the old bundle is moved aside and the new one moved in;
// - PELLIX_TEST_UPDATE_ELEVATOR names a program that stands in for the
//   platform's administrator prompt: run_elevated() runs it with the bundle's
//   update helper and its arguments (the package on its standard input), and
//   the bundle's folder is taken to be one the user may not write to, so the
//   package is downloaded into the temporary folder and installed through it.
// Otherwise, and always in other builds, hooks that change nothing.
InstallHooks install_test_hooks();

// The largest package accepted: kMaxPackageBytes, or in test builds
// PELLIX_TEST_UPDATE_PACKAGE_LIMIT (bytes) when set, so that the end-to-end
// tests can show the limit at work without sending a gibibyte.
uint64_t package_limit();

}  // namespace update
