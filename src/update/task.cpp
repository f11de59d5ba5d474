// The update loop and its timing, apart from what an attempt does.
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <thread>

#include "base/report.h"
#include "update/update.h"

namespace update {
namespace {

asio::awaitable<void> sleep_on_timer(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void report_failure(const base::Error& error) {
  base::report("update_failed", error);
}

base::Result<bool> guarded(const BlockingWork& work, std::stop_token stop) {
  // No exception leaves the update module: it becomes the attempt's error.
  try {
    return work(std::move(stop));
  } catch (const std::exception& e) {
    return base::fail(e.what());
  } catch (...) {
    return base::fail("update_attempt_failed");
  }
}

}  // namespace

asio::awaitable<void> run_task(std::shared_ptr<Installed> installed, TaskParts parts) {
  if (!parts.sleep) parts.sleep = sleep_on_timer;
  if (!parts.report) parts.report = report_failure;
  while (true) {
    base::Result<bool> result = co_await parts.attempt();
    if (result && *result) {
      // The page commands read this with an acquiring load.
      installed->value.store(true, std::memory_order_release);
      co_return;
    }
    if (!result) parts.report(result.error());
    co_await parts.sleep(kCheckInterval);
  }
}

void start(const shell::AppHandle& app, TaskParts parts, std::filesystem::path executable) {
  auto installed = std::make_shared<Installed>();
  installed->executable = std::move(executable);
  app->state().manage(installed);
  // Registered before the task exists, so the task and the page commands
  // always find the one record. Nothing waits for the task.
  asio::co_spawn(app->runtime(), run_task(std::move(installed), std::move(parts)), asio::detached);
}

asio::awaitable<base::Result<bool>> run_blocking(shell::AppHandle app, BlockingWork work) {
  auto initiate = [app](auto handler, BlockingWork job) {
    // A thread per attempt: a download may take its whole five minutes, and
    // the runtime's threads must stay free for everything else meanwhile.
    asio::any_io_executor executor = app->runtime().get_executor();
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    app->run_blocking([executor, shared, job = std::move(job)](std::stop_token stop) {
      base::Result<bool> result = guarded(job, std::move(stop));
      asio::post(executor,
                 [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
    });
  };
  // Not a coroutine itself: the operation's awaitable is handed back as is.
  return asio::async_initiate<decltype(asio::use_awaitable), void(base::Result<bool>)>(
      initiate, asio::use_awaitable, std::move(work));
}

bool app_updated(const Installed& installed) {
  return installed.value.load(std::memory_order_acquire);
}

}  // namespace update
