/*
 * Builds applications on a fake backend and checks what callers of the shell get back: which page
 * calls reach the invoke handler, how window requests cross from worker threads, how background
 * jobs are stopped and how the process ends. The test's own thread plays the main thread. Requests
 * made on a worker are carried out only while that thread calls drain(), so these tests keep
 * draining until the worker reports that it is done. Behaviour that ends the process runs in a
 * gtest death test, where the child's exit status is the result.
 */
#include "shell/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/fake_backend.h"

namespace {

// Starts as neither called nor ok, so a reply that never comes cannot pass for a success. Both a
// refusal and silence leave `ok` false; only `called` or `value` tells them apart.
struct Answer {
  bool called = false;
  bool ok = false;
  shell::Json value;
};

// The callback keeps a reference to `answer`, so the Answer has to outlive any call that may still
// reply through it.
std::function<void(bool, shell::Json)> record(Answer& answer) {
  return [&answer](bool ok, shell::Json value) {
    answer.called = true;
    answer.ok = ok;
    answer.value = std::move(value);
  };
}

shell::Context guarded_context() {
  shell::Context context;
  // Defines the permission allow-ping for the command ping but grants it to nobody, so a call to
  // ping stays refused until a test adds a capability.
  context.manifests = {{"app", {{"allow-ping", "", {"ping"}, {}}}, {}}};
  return context;
}

// The three calls differ only in the grant and the page's address: before any capability, after
// one for cloud.example, and from other.example. `handled` goes 0, 1, 1, which shows that both
// refusals are decided before the handler runs.
TEST(Invoke, RefusedCallsNeverReachTheHandler) {
  int handled = 0;
  shell::Builder builder;
  builder.invoke_handler([&](const shell::Invocation& call) {
    ++handled;
    call.resolve("pong");
    return true;
  });
  auto test = fake::start(builder, guarded_context());

  Answer refused;
  test.host->on_invoke("studio", "https://cloud.example/", "ping", shell::Json::object(), record(refused));
  EXPECT_TRUE(refused.called);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(handled, 0);

  // The capability is added to the running app and takes effect on the next call. Its address
  // pattern admits cloud.example and leaves out other.example, which the third call relies on.
  ASSERT_TRUE(test.app->authority()
                  .add_capability({"cap", "", {"https://cloud.example/*"}, {"*"}, {"allow-ping"}})
                  .has_value());
  Answer allowed;
  test.host->on_invoke("studio", "https://cloud.example/", "ping", shell::Json::object(), record(allowed));
  EXPECT_TRUE(allowed.ok);
  EXPECT_EQ(allowed.value, "pong");

  Answer foreign;
  test.host->on_invoke("studio", "https://other.example/", "ping", shell::Json::object(), record(foreign));
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(handled, 1);
}

TEST(Invoke, UnhandledNamesGetTheUnknownCommandError) {
  shell::Builder builder;
  // The comparison heeds case, so the handler returns false for "Ping". That tells the shell
  // nobody took the call, and it replies itself with the name as the page sent it.
  builder.invoke_handler([](const shell::Invocation& call) { return call.command() == "ping"; });
  auto test = fake::start(builder);
  Answer answer;
  test.host->on_invoke("studio", "https://cloud.example/", "Ping", shell::Json::object(), record(answer));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "command Ping not found");
}

TEST(Invoke, ArgumentsDecodeOrNameTheKeyAndCommand) {
  // Decoding needs only the arguments and the command's name, so a null first argument will do.
  // The object holds a good value, a null and a wrong type; `link` and `absent` stand for missing
  // keys.
  shell::Invocation call(nullptr, "studio", "https://cloud.example/", "notice_show",
                         {{"title", "t"}, {"silent", nullptr}, {"ask", "yes"}}, [](bool, shell::Json) {});
  EXPECT_EQ(call.string_arg("title").value(), "t");
  EXPECT_EQ(call.string_arg("link").error().message(),
            "invalid args `link` for command `notice_show`: missing required key link");
  EXPECT_EQ(call.bool_arg("ask").error().message(),
            "invalid args `ask` for command `notice_show`: invalid type: string, expected a boolean");
  // For an optional flag a null and a missing key read the same: a success that holds no value,
  // not an error.
  EXPECT_EQ(call.optional_bool_arg("silent").value(), std::nullopt);
  EXPECT_EQ(call.optional_bool_arg("absent").value(), std::nullopt);
}

TEST(Invoke, OnlyTheFirstAnswerReachesThePage) {
  int answers = 0;
  shell::Invocation call(nullptr, "studio", "", "x", shell::Json::object(),
                         [&](bool, shell::Json) { ++answers; });
  // Copies share the answered state. After resolve() on one, reject() on the other is dropped and
  // the count stays at 1; a flag kept per copy would let it reach 2.
  shell::Invocation copy = call;
  call.resolve(nullptr);
  copy.reject("late");
  EXPECT_EQ(answers, 1);
}

TEST(Windows, RequestsFromOtherThreadsRunOnTheMainThreadInOrder) {
  shell::Builder builder;
  auto test = fake::start(builder);
  ASSERT_TRUE(test.app->build_window({.label = "studio", .url = "https://cloud.example/"}).has_value());
  auto window = test.app->get_window("studio");
  ASSERT_TRUE(window.has_value());

  std::atomic<bool> queued{false};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    EXPECT_TRUE(window->navigate("https://cloud.example/a").has_value());
    // Set once navigate() has returned, while the main thread is not yet draining. This proves
    // that navigate() does not wait; if it did, both threads would stall here.
    queued = true;
    // show and focus wait for the main thread's answer.
    EXPECT_TRUE(window->show().has_value());
    EXPECT_TRUE(window->focus().has_value());
    done = true;
  });
  while (!queued) std::this_thread::yield();
  // Nothing ran on the worker thread itself.
  EXPECT_EQ(test.backend->windows()["studio"].url, "https://cloud.example/");
  while (!done) test.backend->drain();
  worker.join();
  test.backend->drain();
  auto calls = test.backend->calls();
  // The window was created directly on the main thread. The other three follow in the order the
  // worker asked, navigate first even though nobody waited for it.
  std::vector<std::string> expected = {"create_window studio", "navigate studio", "show studio",
                                       "focus studio"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(test.backend->windows()["studio"].url, "https://cloud.example/a");
}

// A failed show, hide or focus requested from another thread reaches the
// caller, as on the main thread; a loop that ends first answers so as well.
TEST(Windows, FailuresOfRequestsFromOtherThreadsReachTheCaller) {
  shell::Builder builder;
  auto test = fake::start(builder);
  ASSERT_TRUE(test.app->build_window({.label = "studio"}).has_value());
  auto window = test.app->get_window("studio");
  ASSERT_TRUE(window.has_value());
  // Each operation fails with its own text, so an answer handed to the wrong request would show up
  // in the comparison.
  for (const char* op : {"show", "hide", "focus"}) test.backend->fail(op, std::string(op) + " refused");

  std::vector<std::string> answers;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // Pointers to members let one loop make all three requests. Each blocks until a drain()
    // answers it, so `answers` fills in order on one thread and is read only after the join.
    for (auto request : {&shell::Window::show, &shell::Window::hide, &shell::Window::focus}) {
      auto answer = ((*window).*request)();
      answers.push_back(answer ? "ok" : answer.error().message());
    }
    done = true;
  });
  while (!done) test.backend->drain();
  worker.join();
  EXPECT_EQ(answers, (std::vector<std::string>{"show refused", "hide refused", "focus refused"}));

  std::string after_exit;
  // Nothing drains after the exit, so show() has to fail by itself; a request that still waited
  // for the main thread would hang the join below.
  test.app->exit(0);
  std::thread late([&] {
    auto answer = window->show();
    after_exit = answer ? "ok" : answer.error().message();
  });
  late.join();
  EXPECT_EQ(after_exit, "event_loop_closed");
}

TEST(Windows, DestroyedWindowsAreForgottenAndReported) {
  std::vector<std::string> events;
  shell::Builder builder;
  builder.on_window_event([&](const shell::Window& window, shell::WindowEvent& event) {
    events.push_back((event.kind == shell::WindowEventKind::destroyed ? "destroyed " : "close ") +
                     window.label());
  });
  auto test = fake::start(builder);
  ASSERT_TRUE(test.app->build_window({.label = "studio-1"}).has_value());
  // A label is taken for as long as its window lives, so a second build with the same one fails.
  EXPECT_FALSE(test.app->build_window({.label = "studio-1"}).has_value());
  test.backend->destroy("studio-1");
  EXPECT_FALSE(test.app->get_window("studio-1").has_value());
  EXPECT_EQ(events, std::vector<std::string>{"destroyed studio-1"});
  // A Window is only a handle of app and label and can be made for a window that is gone. The
  // lookup happens with the request, which then answers window_not_found.
  auto gone = shell::Window(test.app, "studio-1");
  EXPECT_EQ(gone.show().error().message(), "window_not_found");
}

TEST(Blocking, JobsRunOffTheMainThreadAndStopWhenAsked) {
  shell::Builder builder;
  auto test = fake::start(builder);
  std::atomic<int> finished = 0;
  // Carries the job's thread id back, and get() also waits until the job has run that far.
  std::promise<std::thread::id> quick_thread;
  test.app->run_blocking([&](std::stop_token) {
    quick_thread.set_value(std::this_thread::get_id());
    ++finished;
  });
  EXPECT_NE(quick_thread.get_future().get(), std::this_thread::get_id());
  // The stop comes only after this signal, so it meets a job that is already running and not one
  // still waiting to start.
  std::promise<void> waiting;
  test.app->run_blocking([&](std::stop_token stop) {
    waiting.set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++finished;
  });
  waiting.get_future().wait();
  // Returns only once both jobs have ended: the second one only ends because
  // it was asked to.
  test.app->stop_blocking();
  EXPECT_EQ(finished, 2);
  // A job started after the stop is told at once.
  test.app->run_blocking([&](std::stop_token stop) { finished += stop.stop_requested() ? 1 : 100; });
  // Stopping again is allowed and waits for the late job as well. That job adds 1 if its token was
  // already stopped and 100 if not, so the total is 2 + 1 = 3 and not 102.
  test.app->stop_blocking();
  EXPECT_EQ(finished, 3);
}

// A job that does not end when asked, as one waiting on the disk cannot,
// until `released` (or, when it is never released, for twenty seconds).
std::function<void(std::stop_token)> stuck_job(std::shared_ptr<std::atomic<bool>> released) {
  // The job holds its own share of `released`, because it can go on running after the wait has
  // given up on it. Its twenty seconds lie far above the five that the tests allow, so a wait that
  // really depended on the job would fail their time check.
  return [released](std::stop_token) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!released->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
}

TEST(Blocking, TheWaitForTheJobsEndsAtItsLimit) {
  shell::Builder builder;
  auto test = fake::start(builder);
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stopped_job_ended = false;
  test.app->run_blocking([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped_job_ended = true;
  });
  test.app->run_blocking(stuck_job(released));
  const auto started = std::chrono::steady_clock::now();
  // Not every job ended: the caller learns so, long before the stuck one ends.
  EXPECT_FALSE(test.app->stop_blocking(std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(stopped_job_ended);
  // Frees the stuck job so that it cannot hold up the second stop, whose ten seconds are less than
  // the twenty the job could otherwise take.
  released->store(true);
  // Jobs that end when asked are all waited for within the limit.
  test.app->run_blocking([&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_TRUE(test.app->stop_blocking(std::chrono::seconds(10)));
}

TEST(Blocking, AQuitEndsTheProcessSoonWhateverAJobWaitsFor) {
  // The quit waits a moment for a job that does not end, then the process
  // ends with the loop's status all the same.
  const auto started = std::chrono::steady_clock::now();
  // The flag given to the job is never released, so only a limit on the quit's own wait can keep
  // the child under five seconds. Status 90 tells a failed build from a wrong exit status, and the
  // 7 is requested before run() is even entered.
  EXPECT_EXIT(
      {
        shell::Builder builder;
        auto application = builder.build({}, std::make_unique<fake::Backend>());
        if (!application) std::_Exit(90);
        application->handle()->run_blocking(stuck_job(std::make_shared<std::atomic<bool>>(false)));
        application->handle()->exit(7);
        application->run({});
      },
      testing::ExitedWithCode(7), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Setup, AFailingSetupStepEndsTheProcessWithTheHookError) {
  // A failed setup step is not handed back to the caller: the child ends with 101, and stderr must
  // hold the step's own error text behind the prefix.
  EXPECT_EXIT(
      {
        shell::Builder builder;
        builder.setup([](const shell::AppHandle&) -> base::Result<void> {
          return base::fail("native_view_menu_missing");
        });
        auto test = fake::start(builder);
      },
      testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: native_view_menu_missing");
}

TEST(WindowIcon, TheContextsIconReachesTheBackendWhenTheAppIsBuilt) {
  // The images are views onto these bytes and do not own them. Four bytes make a pixel: 4 x 4 x 4
  // = 64 and 2 x 2 x 4 = 16.
  static const std::vector<uint8_t> four_by_four(64, 0x7F);
  static const std::vector<uint8_t> two_by_two(16, 0x7F);
  const shell::IconImage two{2, two_by_two};
  struct Case {
    const char* name;
    std::vector<shell::IconImage> images;
    const char* backend_failure;  // null: the backend accepts
    const char* error;            // null: the build succeeds
    const char* call;             // the backend call made, if any
  };
  const Case cases[] = {
      {"no icon", {}, nullptr, nullptr, nullptr},
      {"one size", {two}, nullptr, nullptr, "set_default_icon 2"},
      {"two sizes, largest first", {{4, four_by_four}, two}, nullptr, nullptr, "set_default_icon 4 2"},
      {"bytes short of the size",
       {{2, std::span(two_by_two).first(15)}},
       nullptr,
       "window_icon_invalid",
       nullptr},
      {"bytes for another size", {{4, two_by_two}}, nullptr, "window_icon_invalid", nullptr},
      {"one good size, one bad",
       {{4, four_by_four}, {3, two_by_two}},
       nullptr,
       "window_icon_invalid",
       nullptr},
      {"no size", {{0, two_by_two}}, nullptr, "window_icon_invalid", nullptr},
      {"negative size", {{-2, two_by_two}}, nullptr, "window_icon_invalid", nullptr},
      {"backend refuses", {two}, "icon_refused", "icon_refused", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::Context context;
    context.window_icons = c.images;
    auto backend = std::make_unique<fake::Backend>();
    // build() takes over the backend, so this pointer is good only while the built app lives;
    // after a failed build it is not used again.
    fake::Backend* raw = backend.get();
    if (c.backend_failure) raw->fail("set_default_icon", c.backend_failure);
    shell::Builder builder;
    auto built = builder.build(std::move(context), std::move(backend));
    // One bad image spoils the whole set: an edge of 3 needs 3 x 3 x 4 = 36 bytes and gets 16, so
    // the good 4 x 4 image beside it is refused too.
    if (c.error) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(built);
    EXPECT_EQ(raw->default_icon().size(), c.call ? c.images.size() : 0u);
    // The backend is handed the program's own bytes, not a copy.
    for (size_t i = 0; i < raw->default_icon().size(); ++i) {
      EXPECT_EQ(raw->default_icon()[i].rgba.data(), c.images[i].rgba.data());
    }
    // Without images the backend is not called at all, so the list must be empty and not hold a
    // call without sizes.
    EXPECT_EQ(raw->calls(), c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
  }
}

TEST(SingleInstance, ASecondLaunchEndsWithStatusZeroBeforeAnythingIsBuilt) {
  // Status 3 is reached only if build() returns, so status 0 shows that the process ended inside
  // it.
  EXPECT_EXIT(
      {
        shell::Builder builder;
        builder.single_instance([](const shell::AppHandle&, const auto&, const auto&) {});
        auto backend = std::make_unique<fake::Backend>();
        backend->set_other_instance(true);
        (void)builder.build({}, std::move(backend));
        std::exit(3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
