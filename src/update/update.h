// The update task: checks the feed at once and then every six hours, and
// installs a newer release in place of the running bundle, silently. The new
// version takes effect at the next start; the page learns of it through
// app_updated and asks for it with app_restart.
//
// Thread rules: start() on the main thread, once. install() runs its blocking
// work on a thread of its own. app_updated and app_restart from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/app.h"

namespace update {

// Managed state: true once an update has been installed by this process and
// awaits a restart. Written once, by the update task; never set back.
struct Installed {
  std::atomic<bool> value{false};
  // The program a restart starts, found when the task starts: once an update
  // has replaced the bundle, the running executable's file has no name left
  // to ask for. Empty: the shell starts the program as it was started.
  std::filesystem::path executable;
};

// Time between the end of one attempt and the start of the next.
inline constexpr std::chrono::seconds kCheckInterval{21'600};
// Whole-request time-out of the feed request and of the package download.
inline constexpr std::chrono::seconds kRequestTimeout{300};

// What the task is made of; tests replace the attempt, the sleep and the
// report so that the loop can be followed without a network or a clock.
struct TaskParts {
  // One attempt: true when an update was installed, false when none is newer.
  std::function<asio::awaitable<base::Result<bool>>()> attempt;
  std::function<asio::awaitable<void>(std::chrono::seconds)> sleep;
  // Tells of a failed attempt (by default one "update_failed: {}" line).
  std::function<void(const base::Error&)> report;
};

// Whether this program keeps itself up to date: built with the updater and
// running from a bundle (see bundle.h), the one kind of tree an update may
// replace. A system install's files belong to its package manager.
bool updates_itself();

// Registers `Installed` (false) with the application; when the program
// updates itself, spawns the update task on the application's runtime too.
// Returns at once.
void start(const shell::AppHandle& app);
// The same with the task's parts and the restart's executable given.
void start(const shell::AppHandle& app, TaskParts parts, std::filesystem::path executable = {});

// The loop: attempt, store true and end after an installation, report a
// failure, sleep kCheckInterval, again.
asio::awaitable<void> run_task(std::shared_ptr<Installed> installed, TaskParts parts);

// One attempt against the feed at `url`: check, download, verify, install.
asio::awaitable<base::Result<bool>> install(shell::AppHandle app, std::string url);

// The page command app_updated: whether an update awaits a restart.
bool app_updated(const Installed& installed);
// The page command app_restart: restarts into the new version when one has
// been installed (and does not answer the page then); otherwise does nothing.
void app_restart(const shell::AppHandle& app, const Installed& installed);

// Runs `work` on a blocking thread of `app` (never on the runtime's threads)
// and resumes the awaiting task on the runtime with its result. The token is
// requested when the program ends.
using BlockingWork = std::function<base::Result<bool>(std::stop_token)>;
asio::awaitable<base::Result<bool>> run_blocking(shell::AppHandle app, BlockingWork work);

}  // namespace update
