/*
 * Drives the update task with its attempt, sleep and report replaced, so the loop runs without
 * waiting or a network: attempt, report an error if there is one, sleep, until an attempt returns
 * true. Other tests start it on a fake backend's runtime and check the shared Installed state,
 * which the task sets and the page commands read. The rest covers work moved off the runtime, the
 * endpoint check, and the hooks, set through environment variables, that stop or divert an
 * installation.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/url.h"
#include "support/fake_backend.h"
#include "update/test_hooks.h"
#include "update/update.h"

namespace update {
namespace {

// An attempt, a sleep and a report that write what happens into one log, with
// attempt results taken from a queue.
struct Script {
  std::deque<base::Result<bool>> results;
  std::vector<std::string> log;

  TaskParts parts() {
    TaskParts p;
    // The lambdas hold a pointer to the Script, so it must outlive the task. The queue has to end
    // in true: otherwise the loop would ask again and front would read an empty deque.
    p.attempt = [this]() -> asio::awaitable<base::Result<bool>> {
      log.push_back("attempt");
      auto result = results.front();
      results.pop_front();
      co_return result;
    };
    p.sleep = [this](std::chrono::seconds duration) -> asio::awaitable<void> {
      log.push_back("sleep " + std::to_string(duration.count()));
      co_return;
    };
    p.report = [this](const base::Error& error) { log.push_back("report " + error.message()); };
    return p;
  }
};

TEST(UpdateTask, ChecksAtOnceThenEverySixHoursUntilInstalled) {
  Script script;
  // False is no failure and is not reported, while an error is; both lead to a sleep of 6 * 3600 =
  // 21600 seconds. These four results thus give four attempts, three sleeps and two reports, and
  // true ends the task without another sleep.
  script.results = {false, base::fail("Could not fetch a valid release JSON from the remote"),
                    base::fail("`Download request failed with status: 404 Not Found`"), true};
  auto installed = std::make_shared<Installed>();
  asio::io_context io;
  asio::co_spawn(io, run_task(installed, script.parts()), asio::detached);
  io.run();  // returns once the task has ended
  EXPECT_EQ(script.log,
            (std::vector<std::string>{
                "attempt", "sleep 21600", "attempt",
                "report Could not fetch a valid release JSON from the remote", "sleep 21600", "attempt",
                "report `Download request failed with status: 404 Not Found`", "sleep 21600", "attempt"}));
  EXPECT_TRUE(script.results.empty());
  EXPECT_TRUE(app_updated(*installed));
}

TEST(UpdateTask, AFailureIsOneUpdateFailedLineWithTheMessage) {
  Script script;
  script.results = {base::fail("The signature verification failed"), true};
  TaskParts parts = script.parts();
  parts.report = nullptr;  // the real report
  auto installed = std::make_shared<Installed>();
  asio::io_context io;
  asio::co_spawn(io, run_task(installed, std::move(parts)), asio::detached);
  ::testing::internal::CaptureStderr();
  io.run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "update_failed: The signature verification failed\n");
}

TEST(UpdateTask, StartRegistersInstalledBeforeTheTaskRuns) {
  shell::Builder builder;
  auto test = fake::start(builder);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> done;
  TaskParts parts;
  // The attempt blocks until the test releases it, so the checks after start see the state before
  // there is a result. released is copied in, while done is held by reference and must live until
  // the wait below has returned.
  parts.attempt = [released, &done]() -> asio::awaitable<base::Result<bool>> {
    released.wait();
    done.set_value();
    co_return true;
  };
  start(test.app, std::move(parts), "/opt/Pellix Studio/bin/pellix-studio");
  auto installed = test.app->state().get<Installed>();
  ASSERT_NE(installed, nullptr);
  EXPECT_FALSE(app_updated(*installed));
  EXPECT_EQ(installed->executable, "/opt/Pellix Studio/bin/pellix-studio");
  release.set_value();
  done.get_future().wait();
  // The store follows the attempt on the runtime; wait for it to land.
  while (!app_updated(*installed)) std::this_thread::yield();
  EXPECT_TRUE(app_updated(*installed));
}

TEST(UpdateTask, BlockingWorkRunsOffTheRuntimesThreads) {
  shell::Builder builder;
  auto test = fake::start(builder);
  std::thread::id runtime_thread;
  std::thread::id work_thread;
  std::vector<base::Result<bool>> results;
  auto done = asio::co_spawn(
      test.app->runtime(),
      [&]() -> asio::awaitable<void> {
        runtime_thread = std::this_thread::get_id();
        results.push_back(co_await run_blocking(test.app, [&](std::stop_token) -> base::Result<bool> {
          work_thread = std::this_thread::get_id();
          return true;
        }));
        // An exception thrown by the work must come back as an error with its text, not escape
        // through the co_await.
        results.push_back(co_await run_blocking(test.app, [](std::stop_token) -> base::Result<bool> {
          throw std::runtime_error("out of memory for the package");
        }));
      },
      asio::use_future);
  done.get();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(work_thread, runtime_thread);
  EXPECT_TRUE(results[0].has_value() && *results[0]);
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().message(), "out of memory for the package");
}

TEST(UpdateAttempt, AFeedThatIsNotHttpsOrNotAUrlFailsBeforeAnyRequest) {
  shell::Builder builder;
  auto test = fake::start(builder);
  struct Case {
    const char* url;
    const char* message;  // nullptr: the URL parser's own message
  };
  // The first address is well formed and fails on its scheme alone. The exact message matters,
  // since a request that was really sent would end in a different error.
  const Case cases[] = {
      {"http://127.0.0.1:1/download/latest.json",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = asio::co_spawn(test.app->runtime(), install(test.app, c.url), asio::use_future).get();
    ASSERT_FALSE(result.has_value());
    if (c.message) {
      EXPECT_EQ(result.error().message(), c.message);
    } else {
      EXPECT_EQ(result.error().message(), base::Url::parse(c.url).error().message());
    }
  }
}

TEST(TestHooks, AnInstallationStopsAtTheNamedStep) {
  ::setenv("PELLIX_TEST_UPDATE_STOP_AT", "unpacked", 1);
  // The variable is removed before the hook runs, so the step's name must have been read when the
  // hooks were made.
  auto hook = install_test_hooks().between_steps;
  ::unsetenv("PELLIX_TEST_UPDATE_STOP_AT");
  if (!hook) GTEST_SKIP() << "built without PELLIX_TEST_HOOKS";
  // The hook stops the whole process, so it runs in a child. The child leaves with _exit, which
  // skips the exit handlers and buffered output that fork copied from the parent.
  pid_t child = ::fork();
  if (child == 0) {
    hook("staged");
    ::_exit(3);  // reached when the hook lets "staged" pass
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "a step other than the named one stopped";

  child = ::fork();
  if (child == 0) {
    hook("staged");
    hook("unpacked");
    ::_exit(0);
  }
  // WUNTRACED makes waitpid return for a stopped child as well; without it the parent would wait
  // forever. SIGKILL ends the child even while it is stopped, and the second waitpid collects it.
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(TestHooks, TheSwapAndThePromptAreReplacedOnlyWhenAsked) {
  InstallHooks plain = install_test_hooks();
  EXPECT_FALSE(plain.exchange);
  EXPECT_FALSE(plain.privileged_install);
  EXPECT_FALSE(plain.folder_unwritable);
  ::setenv("PELLIX_TEST_UPDATE_NO_EXCHANGE", "1", 1);
  InstallHooks no_exchange = install_test_hooks();
  ::unsetenv("PELLIX_TEST_UPDATE_NO_EXCHANGE");
  if (!no_exchange.exchange) GTEST_SKIP() << "built without PELLIX_TEST_HOOKS";
  // The exchange is "not supported": the two renames follow.
  EXPECT_EQ(no_exchange.exchange("/a", "/b"), ENOSYS);
  ::setenv("PELLIX_TEST_UPDATE_ELEVATOR", "/bin/false", 1);
  InstallHooks elevated = install_test_hooks();
  ::unsetenv("PELLIX_TEST_UPDATE_ELEVATOR");
  // The elevator variable sets two hooks at once: the folder counts as unwritable and the
  // privileged install is replaced. /bin/false exits with a failure, which has to come back as a
  // refusal.
  EXPECT_TRUE(elevated.folder_unwritable);
  ASSERT_TRUE(elevated.privileged_install);
  PackageFile none;
  EXPECT_EQ(elevated.privileged_install(NewVersion{none, "1.0.0", "s"}, "/b", {}).error().message(),
            "update_elevation_refused");
}

TEST(PageCommands, RestartOnlyAfterAnInstallation) {
  shell::Builder builder;
  auto test = fake::start(builder);
  Installed installed;
  app_restart(test.app, installed);
  EXPECT_FALSE(test.backend->quit_code().has_value());
  EXPECT_FALSE(app_updated(installed));

  // Sets by hand the flag that the task sets after a successful attempt. The same restart call
  // that did nothing above now quits with code 0.
  installed.value.store(true);
  EXPECT_TRUE(app_updated(installed));
  app_restart(test.app, installed);
  test.backend->drain();
  EXPECT_EQ(test.backend->quit_code(), 0);
}

}  // namespace
}  // namespace update
