/*
 * Answers the page's commands: on_invoke picks a handler by name, which reads its arguments and
 * managed state and then settles the invocation. A bad argument or missing state rejects the call
 * before any work starts. The notification commands hand a coroutine to the application's async
 * runtime and settle from its completion handler, so on_invoke can return before the page has its
 * answer. The update commands share the update::Installed state and do their work directly on the
 * calling thread.
 */
#include "app/commands.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>

#include "notices/notices.h"
#include "update/update.h"

namespace app {
namespace {

// Managed state, under these field names in "state not managed" errors.
constexpr const char* kCenterField = "center";
constexpr const char* kInstalledField = "installed";

// A failed task: its exception becomes the page's rejection.
std::string describe(const std::exception_ptr& error) {
  // An exception_ptr can only be inspected by rethrowing it. Something not derived from
  // std::exception carries no what(), so it gets a fixed text.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs `task` on the async runtime and answers the page with what `answer`
// makes of its result. The task is not kept: it ends by answering.
template <typename T, typename Answer>
void spawn_answering(const shell::Invocation& invocation, asio::awaitable<T> task, Answer answer) {
  // The completion handler holds its own copy of the invocation, so the call can still be answered
  // after the command handler has returned. When the task threw, `result` is only a
  // default-constructed T, so it is ignored and `answer` does not run.
  asio::co_spawn(invocation.app()->runtime(), std::move(task),
                 [invocation, answer = std::move(answer)](std::exception_ptr error, T result) {
                   if (error) {
                     invocation.reject(shell::Json(describe(error)));
                   } else {
                     answer(invocation, std::move(result));
                   }
                 });
}

std::shared_ptr<notices::Timers> runtime_timers(const shell::Invocation& invocation) {
  return std::make_shared<notices::RuntimeTimers>(invocation.app()->runtime());
}

void reject(const shell::Invocation& invocation, const base::Error& error) {
  invocation.reject(shell::Json(error.message()));
}

// The checks run in the order title, body, link, silent, then the notification center, and each
// returns on failure, so the page hears only of the first problem and no notification task is
// started.
void notice_show(const shell::Invocation& invocation) {
  auto title = invocation.string_arg("title");
  if (!title) return reject(invocation, title.error());
  auto body = invocation.string_arg("body");
  if (!body) return reject(invocation, body.error());
  auto link = invocation.string_arg("link");
  if (!link) return reject(invocation, link.error());
  auto silent = invocation.optional_bool_arg("silent");
  if (!silent) return reject(invocation, silent.error());
  auto center = invocation.state<notices::Center>(kCenterField);
  if (!center) return reject(invocation, center.error());
  spawn_answering(invocation,
                  notices::notice_show(*center, runtime_timers(invocation), std::move(*title),
                                       std::move(*body), std::move(*link), *silent),
                  [](const shell::Invocation& call, base::Result<void> shown) {
                    // An error returned by the task is turned into a rejection here; an exception
                    // thrown by it never gets this far, as spawn_answering rejects that itself.
                    if (shown) {
                      call.resolve(nullptr);
                    } else {
                      call.reject(shell::Json(shown.error().message()));
                    }
                  });
}

void app_updated(const shell::Invocation& invocation) {
  auto installed = invocation.state<update::Installed>(kInstalledField);
  if (!installed) return reject(invocation, installed.error());
  invocation.resolve(shell::Json(update::app_updated(**installed)));
}

void app_restart(const shell::Invocation& invocation) {
  auto installed = invocation.state<update::Installed>(kInstalledField);
  if (!installed) return reject(invocation, installed.error());
  // With no update installed the call resolves with null and the program keeps running, so the
  // page gets an answer only when no restart follows.
  if (!update::app_updated(**installed)) {
    invocation.resolve(nullptr);
    return;
  }
  // The program restarts into the update: the page goes with it, unanswered.
  update::app_restart(invocation.app(), **installed);
}

void notice_permission(const shell::Invocation& invocation) {
  auto ask = invocation.bool_arg("ask");
  if (!ask) return reject(invocation, ask.error());
  auto center = invocation.state<notices::Center>(kCenterField);
  if (!center) return reject(invocation, center.error());
  spawn_answering(
      invocation, notices::notice_permission(*center, runtime_timers(invocation), *ask),
      [](const shell::Invocation& call, std::string status) { call.resolve(shell::Json(status)); });
}

}  // namespace

// The return value says whether the name was recognised, not whether the command succeeded: a call
// rejected for a bad argument still returns true.
bool on_invoke(const shell::Invocation& invocation) {
  const std::string& command = invocation.command();
  if (command == "notice_show") {
    notice_show(invocation);
    return true;
  }
  if (command == "app_updated") {
    app_updated(invocation);
    return true;
  }
  if (command == "app_restart") {
    app_restart(invocation);
    return true;
  }
  if (command == "notice_permission") {
    notice_permission(invocation);
    return true;
  }
  return false;
}

}  // namespace app
