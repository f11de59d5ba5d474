/*
 * Tests the notice commands from the channel they wait on up to the click that steers the page.
 * Commands run as coroutines on a private io_context and wait for a fake centre or for a deadline
 * on manual timers, so five and sixty second limits are checked to the millisecond without real
 * waiting. Progress happens when a test polls the context through a Task or moves the clock and
 * then asks again. The click tests use a fake application instead and compare the backend's calls
 * with the moment the program was brought forward.
 */
#include "notices/notices.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "manual_timers.h"
#include "support/fake_backend.h"
#include "support/fake_center.h"

namespace {

using namespace std::chrono_literals;
using Answer = fake::Center::Answer;

// Runs one task on a private io_context, moving time only when the test says.
template <typename T>
class Task {
 public:
  Task(asio::io_context& io, asio::awaitable<T> task) : io_(io) {
    // The handler holds its own reference to the result, so it may complete after the Task object
    // is gone.
    asio::co_spawn(io_, std::move(task), [result = result_](std::exception_ptr error, T value) {
      // Thrown from the handler, so it comes out of poll() and into the test that was settling the
      // task.
      if (error) std::rethrow_exception(error);
      *result = std::move(value);
    });
    // Runs the coroutine up to its first real wait. That is why a test can look at the centre's
    // prompts or advance the deadline straight after creating a task.
    settle();
  }
  // Runs whatever became ready, and reports whether the task has finished.
  bool done() {
    settle();
    return result_->has_value();
  }
  const T& result() {
    settle();
    EXPECT_TRUE(result_->has_value());
    return **result_;
  }

 private:
  void settle() {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing. Without the restart, a task resumed later would never move on.
    io_.restart();
    io_.poll();
  }
  asio::io_context& io_;
  std::shared_ptr<std::optional<T>> result_ = std::make_shared<std::optional<T>>();
};

class NoticesTest : public testing::Test {
 protected:
  void TearDown() override {
    // Requests the centre still holds close now, so no waiting task outlives the test.
    center->release();
    // An hour lies beyond the longest deadline, the prompt's sixty seconds, so the timers still
    // pending fire. The poll after it lets the resumed tasks finish.
    timers->advance(1h);
    io.restart();
    io.poll();
  }

  Task<std::string> status() { return Task<std::string>(io, notices::status(center, timers)); }
  Task<std::string> permission(bool ask) {
    return Task<std::string>(io, notices::notice_permission(center, timers, ask));
  }
  Task<base::Result<void>> show(std::optional<bool> silent = std::nullopt, std::string title = "Title",
                                std::string body = "Body", std::string link = "#c1") {
    return Task<base::Result<void>>(io, notices::notice_show(center, timers, title, body, link, silent));
  }

  asio::io_context io;
  std::shared_ptr<fake::Center> center = std::make_shared<fake::Center>();
  std::shared_ptr<fake::ManualTimers> timers = std::make_shared<fake::ManualTimers>();
};

// ---------------------------------------------------------------- channel

TEST_F(NoticesTest, ChannelDeliversTheFirstOfValueCloseAndDeadline) {
  {  // value sent before the wait starts
    auto [sender, receiver] = notices::make_channel<int>();
    sender.send(7);
    Task<std::optional<int>> wait(io, receiver.wait(*timers, 5s));
    EXPECT_EQ(wait.result(), 7);
  }
  {  // value sent while waiting: the deadline is cancelled
    auto [sender, receiver] = notices::make_channel<int>();
    Task<std::optional<int>> wait(io, receiver.wait(*timers, 5s));
    EXPECT_FALSE(wait.done());
    // The one pending timer is the wait's deadline. It must be gone once the value has arrived, or
    // finished waits would leave timers behind.
    EXPECT_EQ(timers->pending(), 1u);
    sender.send(8);
    EXPECT_EQ(wait.result(), 8);
    EXPECT_EQ(timers->pending(), 0u);
    sender.send(9);  // a sender sends once
  }
  {  // sender dropped before and during the wait
    auto [sender, receiver] = notices::make_channel<int>();
    { auto gone = std::move(sender); }
    // Moving the sender into the inner scope destroyed it there, so the channel is already closed
    // when the wait begins. The clock has not moved, so the empty result cannot come from the
    // deadline.
    Task<std::optional<int>> wait(io, receiver.wait(*timers, 5s));
    EXPECT_EQ(wait.result(), std::nullopt);
  }
  {
    auto [sender, receiver] = notices::make_channel<int>();
    Task<std::optional<int>> wait(io, receiver.wait(*timers, 5s));
    EXPECT_FALSE(wait.done());
    { auto gone = std::move(sender); }
    EXPECT_EQ(wait.result(), std::nullopt);
  }
  {  // deadline first; a late value goes nowhere
    auto [sender, receiver] = notices::make_channel<int>();
    Task<std::optional<int>> wait(io, receiver.wait(*timers, 5s));
    // One millisecond short of the limit the wait must still be open; the next one ends it. The
    // other deadline tests step across their limits in the same way.
    timers->advance(4999ms);
    EXPECT_FALSE(wait.done());
    timers->advance(1ms);
    EXPECT_EQ(wait.result(), std::nullopt);
    sender.send(10);
    EXPECT_EQ(wait.result(), std::nullopt);
  }
}

// ---------------------------------------------------------------- status

TEST_F(NoticesTest, StatusIsTheCentresTextOrDefault) {
  for (const char* text : {notices::kGranted, notices::kDenied, notices::kDefault}) {
    center->set_status(text);
    EXPECT_EQ(status().result(), text);
  }
  // No centre: "default" at once, without waiting for the deadline.
  center->set_status(notices::kGranted);
  center->answer_status(Answer::absent);
  // The clock stands still here, so result() would find an unfinished task if the missing centre
  // were treated like one that is merely silent.
  EXPECT_EQ(status().result(), notices::kDefault);
}

TEST_F(NoticesTest, StatusWaitsFiveSecondsThenSaysDefault) {
  // A centre that stays silent, unlike an absent one, uses up the whole deadline.
  center->answer_status(Answer::never);
  auto task = status();
  timers->advance(4999ms);
  EXPECT_FALSE(task.done());
  timers->advance(1ms);
  EXPECT_EQ(task.result(), notices::kDefault);
}

// ---------------------------------------------------------------- notice_permission

TEST_F(NoticesTest, PermissionPromptsOnlyWhenAskedAndUndecided) {
  struct Case {
    const char* status;
    bool ask;
    std::optional<std::string> after_prompt;
    const char* expected;
    int prompts;
  };
  const Case cases[] = {
      {"granted", true, std::nullopt, "granted", 0},
      {"denied", true, std::nullopt, "denied", 0},
      {"default", false, "granted", "default", 0},
      {"default", true, "granted", "granted", 1},
      {"default", true, "denied", "denied", 1},
      {"default", true, "default", "default", 1},  // the user left it undecided
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.ask ? " ask" : " no ask"));
    // A fresh centre for each row starts the counts of prompts and status reads at zero.
    center = std::make_shared<fake::Center>();
    center->set_status(c.status);
    center->set_status_after_prompt(c.after_prompt);
    EXPECT_EQ(permission(c.ask).result(), c.expected);
    EXPECT_EQ(center->prompts(), c.prompts);
    // A decided status, or a call that may not ask, needs one read. After a prompt the status is
    // read a second time, and that read supplies the answer.
    EXPECT_EQ(center->status_asks(), c.prompts == 0 ? 1 : 2);
  }
}

TEST_F(NoticesTest, PermissionWithoutACentreIsDefaultAtOnce) {
  // Covers the prompt as well as the status reads, so asking must not wait for the sixty second
  // limit either.
  center->answer_all(Answer::absent);
  for (bool ask : {false, true}) {
    EXPECT_EQ(permission(ask).result(), notices::kDefault) << ask;
  }
}

TEST_F(NoticesTest, PermissionPromptIsAbandonedAfterSixtySecondsAndTheStatusReadAgain) {
  center->set_status(notices::kDefault);
  center->set_status_after_prompt("granted");
  // The prompt's answer never arrives although the status behind it changes, as when the user
  // decides but the reply is lost. The result must then come from the second read.
  center->answer_prompt(Answer::never);
  auto task = permission(true);
  EXPECT_EQ(center->prompts(), 1);
  timers->advance(59'999ms);
  EXPECT_FALSE(task.done());
  EXPECT_EQ(center->status_asks(), 1);
  timers->advance(1ms);
  EXPECT_EQ(task.result(), notices::kGranted);
  EXPECT_EQ(center->status_asks(), 2);
}

TEST_F(NoticesTest, PermissionStatusReadsAreEachBoundedToFiveSeconds) {
  center->set_status(notices::kDefault);
  center->answer_status(Answer::never);
  auto task = permission(true);
  timers->advance(5s);  // the first read gives up: "default", so the prompt comes
  EXPECT_FALSE(task.done());
  EXPECT_EQ(center->prompts(), 1);
  EXPECT_EQ(center->status_asks(), 2);
  // The second read has five seconds of its own, starting at 5 s. It is still open at 9.999 s and
  // gives up at 10 s, so the two reads do not share one limit.
  timers->advance(4999ms);
  EXPECT_FALSE(task.done());
  timers->advance(1ms);
  EXPECT_EQ(task.result(), notices::kDefault);
}

// ---------------------------------------------------------------- notice_show

TEST_F(NoticesTest, ShowPassesTheTextsUnchangedAndSoundFollowsSilent) {
  struct Case {
    std::optional<bool> silent;
    bool mute;
  };
  // silent true: no sound; false or absent: the system's default sound.
  const Case cases[] = {{true, true}, {false, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silent ? (*c.silent ? "silent true" : "silent false") : "silent absent");
    center = std::make_shared<fake::Center>();
    // Spaces and the line break in the title must arrive untrimmed, and an empty body and link are
    // passed on as they are.
    auto task = show(c.silent, "  Title \n", "", "");
    EXPECT_TRUE(task.result().has_value());
    auto shown = center->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "  Title \n");
    EXPECT_EQ(shown[0].body, "");
    EXPECT_EQ(shown[0].link, "");
    EXPECT_EQ(shown[0].mute, c.mute);
  }
}

TEST_F(NoticesTest, TwoIdenticalShowsGetTwoIdentifiers) {
  EXPECT_TRUE(show().result().has_value());
  EXPECT_TRUE(show().result().has_value());
  auto shown = center->shown();
  ASSERT_EQ(shown.size(), 2u);
  // A number without leading zeros and with at most 20 digits, the length of the largest unsigned
  // 64-bit value.
  const std::regex form("pellix-(0|[1-9][0-9]{0,19})");
  for (const auto& notice : shown)
    EXPECT_TRUE(std::regex_match(notice.identifier, form)) << notice.identifier;
  // Identical texts must not share an identifier, or the system could take the second notice for a
  // replacement of the first.
  EXPECT_NE(shown[0].identifier, shown[1].identifier);
}

TEST_F(NoticesTest, ShowFailsWithTheSystemsTextOrNoAnswer) {
  center->set_delivery(base::fail("Notifications are turned off"));
  // A refusal by the system keeps its own wording; the fixed text below stands for the absence of
  // any answer.
  auto refused = show();
  ASSERT_FALSE(refused.result().has_value());
  EXPECT_EQ(refused.result().error().message(), "Notifications are turned off");

  // No centre: rejected at once, not after the deadline.
  center->answer_show(Answer::absent);
  auto absent = show();
  ASSERT_FALSE(absent.result().has_value());
  EXPECT_EQ(absent.result().error().message(), "the system did not answer");
}

TEST_F(NoticesTest, ShowWaitsFiveSecondsForTheSystem) {
  center->answer_show(Answer::never);
  auto task = show();
  timers->advance(4999ms);
  EXPECT_FALSE(task.done());
  timers->advance(1ms);
  ASSERT_FALSE(task.result().has_value());
  EXPECT_EQ(task.result().error().message(), "the system did not answer");
}

// ---------------------------------------------------------------- steering

TEST(Steering, LinksOfThePagesFormBecomeAHashAssignment) {
  struct Case {
    std::string link;
    std::string literal;
  };
  const Case cases[] = {
      {"#c", R"("#c")"},
      {"#c/chat/42?x=1&y=2", R"("#c/chat/42?x=1&y=2")"},
      {"#c\"; alert(1); \"", R"("#c\"; alert(1); \"")"},
      {"#c\\\"", R"("#c\\\"")"},
      {"#c\nalert(1)\r\t", R"("#c\nalert(1)\r\t")"},
      {"#c\u2028x\u2029y", R"("#c\u2028x\u2029y")"},
      {"#c</script>\x01", R"("#c</script>\u0001")"},
      {"#cé😀", R"("#c\u00e9\ud83d\ude00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto script = notices::steering_script(c.link);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(*script, "window.location.hash = " + c.literal);
    // One line of ASCII that reads back as the very link.
    for (char ch : *script) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << int(ch);
    EXPECT_EQ(nlohmann::json::parse(c.literal).get<std::string>(), c.link);
  }
}

TEST(Steering, OtherLinksSteerNothing) {
  // The link has to start with exactly "#c": a leading space, a capital C or a full address in
  // front of it is enough to be turned down.
  for (const char* link : {"", "#", "#d", "c#", "#C", " #c", "c", "https://example.com/#c"}) {
    EXPECT_FALSE(notices::steering_script(link).has_value()) << '"' << link << '"';
  }
}

// ---------------------------------------------------------------- clicks

class ClickTest : public testing::Test {
 protected:
  void SetUp() override {
    // Handed over as the interface type, while the test keeps the same object as a fake::Center to
    // trigger clicks on it.
    builder.manage(std::shared_ptr<notices::Center>(center));
    test = fake::start(builder);
    ASSERT_TRUE(test.app);
  }
  void add_studio() {
    shell::WindowSpec spec;
    spec.label = "studio";
    ASSERT_TRUE(test.app->build_window(spec).has_value());
  }
  // Records each bring-forward with what the backend had done by then.
  std::function<void(const shell::AppHandle&)> bring_forward() {
    return [this](const shell::AppHandle& app) {
      // Stores how many backend calls had been made at this moment, which lets a test prove what
      // came before and what after.
      forward_calls.push_back(test.backend->calls().size());
      EXPECT_EQ(app, test.app);
    };
  }
  std::vector<std::string> scripts() { return test.backend->windows()["studio"].scripts; }

  shell::Builder builder;
  std::shared_ptr<fake::Center> center = std::make_shared<fake::Center>();
  fake::TestApp test;
  std::vector<size_t> forward_calls;
};

TEST_F(ClickTest, EveryClickBringsTheProgramForwardThenSteersPageLinks) {
  add_studio();
  notices::listen(test.app, bring_forward());
  ASSERT_TRUE(center->listening());
  // If the program is brought forward before anything else happens, the recorded count equals this
  // one; a script run first would make it larger.
  const size_t before = test.backend->calls().size();

  center->click("#c/thread/9");
  ASSERT_EQ(forward_calls.size(), 1u);
  EXPECT_EQ(forward_calls[0], before);  // forward first, before the script
  EXPECT_EQ(scripts(), std::vector<std::string>{R"(window.location.hash = "#c/thread/9")"});

  for (const char* link : {"", "#", "#d", "c#"}) center->click(link);
  // One click with a page link and four without make five. The script count stays at 1, because
  // those four only bring the program forward.
  EXPECT_EQ(forward_calls.size(), 5u);
  EXPECT_EQ(scripts().size(), 1u);
}

TEST_F(ClickTest, WithoutAStudioWindowAClickOnlyBringsForward) {
  // Calls the click handler directly, without listen(), since no studio window was built. Having
  // nothing to steer must not lead to a script call.
  notices::did_receive(test.app, bring_forward(), "#c1");
  EXPECT_EQ(forward_calls.size(), 1u);
  for (const auto& call : test.backend->calls()) EXPECT_FALSE(call.starts_with("eval")) << call;
}

TEST_F(ClickTest, AFailedSteeringIsReportedAndTheClickStillCounts) {
  add_studio();
  test.backend->fail("eval", "web view gone");
  testing::internal::CaptureStderr();
  notices::did_receive(test.app, bring_forward(), "#c1");
  // The failure goes to standard error as a single line, and did_receive still returns normally
  // after bringing the program forward once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "notice_open_failed: web view gone\n");
  EXPECT_EQ(forward_calls.size(), 1u);
}

TEST(Listen, WithoutACentreNothingIsInstalled) {
  shell::Builder builder;
  // This builder was given no centre, so listen() has nothing to attach to. It must return quietly
  // and must not bring the program forward by itself.
  auto test = fake::start(builder);
  int forwarded = 0;
  notices::listen(test.app, [&](const shell::AppHandle&) { ++forwarded; });
  EXPECT_EQ(forwarded, 0);
}

}  // namespace
