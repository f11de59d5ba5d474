#include "app/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/assembly.h"
#include "app/config.h"
#include "pellix/settings.h"
#include "support/fake_backend.h"
#include "support/fake_center.h"
#include "update/update.h"

namespace {

using Answer = fake::Center::Answer;

struct Reply {
  bool ok = false;
  shell::Json value;
};

// The whole program on a fake backend and a fake notification centre; pages
// call commands through the real permission check.
class CommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder = app::make_builder();
    builder.manage(std::shared_ptr<notices::Center>(center));
    builder.manage(installed);
    test = fake::start(builder, app::build_context_on_large_stack());
    ASSERT_TRUE(test.app);
  }
  void TearDown() override {
    center->release();
    // The studio window's handlers hold the Cloud record, which holds the
    // application: forgetting the windows breaks that cycle. (The update
    // task keeps its own handle while it sleeps, by design, until the exit
    // clean-up that a test does not run.)
    test.backend->windows().clear();
  }

  // Calls `command` as a page at `page_url` in the `studio` window and waits
  // for the answer, which may come from the async runtime.
  Reply call(const std::string& command, shell::Json args,
             const std::string& page_url = std::string(pellix::settings::cloud_origin) + "/studio") {
    auto answer = std::make_shared<std::promise<Reply>>();
    auto future = answer->get_future();
    const long holders = test.app.use_count();
    test.host->on_invoke("studio", page_url, command, args, [answer](bool ok, shell::Json value) {
      answer->set_value({ok, std::move(value)});
    });
    // Generous: only a broken program comes near it, and then fails instead of hanging.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " got no answer";
      return {};
    }
    let_the_answering_task_end(holders);
    return future.get();
  }

  // A task on the runtime that answered holds the application a moment
  // longer. Were the test to end first, the application would end on that
  // runtime thread, which leaves the runtime to the process's end: the leak
  // check then reports it. So the test waits (briefly) until the
  // application has its holders from before the call again.
  void let_the_answering_task_end(long holders) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (test.app.use_count() > holders && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<fake::Center> center = std::make_shared<fake::Center>();
  std::shared_ptr<update::Installed> installed = std::make_shared<update::Installed>();
  fake::TestApp test;
};

shell::Json notice(shell::Json extra = shell::Json::object()) {
  shell::Json args = {{"title", "Build finished"}, {"body", "3 warnings"}, {"link", "#c/build/7"}};
  args.update(extra);
  return args;
}

TEST_F(CommandsTest, NoticeShowDeliversAndAnswersNull) {
  struct Case {
    shell::Json silent;  // null: the key is left out
    bool present;
    bool mute;
  };
  const Case cases[] = {
      {true, true, true}, {false, true, false}, {nullptr, true, false}, {nullptr, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silent.dump() + (c.present ? " given" : " absent"));
    shell::Json args = notice();
    if (c.present) args["silent"] = c.silent;
    auto reply = call("notice_show", args);
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    auto shown = center->shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().title, "Build finished");
    EXPECT_EQ(shown.back().body, "3 warnings");
    EXPECT_EQ(shown.back().link, "#c/build/7");
    EXPECT_EQ(shown.back().mute, c.mute);
  }
  // Empty texts are allowed and passed on as they are.
  EXPECT_TRUE(call("notice_show", {{"title", ""}, {"body", " "}, {"link", ""}}).ok);
  EXPECT_EQ(center->shown().back().body, " ");
}

TEST_F(CommandsTest, NoticeShowRejectsWithTheSystemsTextOrNoAnswer) {
  center->set_delivery(base::fail("Too many notifications"));
  auto refused = call("notice_show", notice());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Too many notifications");

  center->answer_show(Answer::absent);
  auto absent = call("notice_show", notice());
  EXPECT_FALSE(absent.ok);
  EXPECT_EQ(absent.value, "the system did not answer");
}

TEST_F(CommandsTest, NoticePermissionAnswersTheStatusText) {
  center->set_status("denied");
  EXPECT_EQ(call("notice_permission", {{"ask", true}}).value, "denied");
  EXPECT_EQ(center->prompts(), 0);

  center->set_status("default");
  center->set_status_after_prompt("granted");
  EXPECT_EQ(call("notice_permission", {{"ask", false}}).value, "default");
  EXPECT_EQ(center->prompts(), 0);
  auto asked = call("notice_permission", {{"ask", true}});
  EXPECT_TRUE(asked.ok);
  EXPECT_EQ(asked.value, "granted");
  EXPECT_EQ(center->prompts(), 1);

  center->answer_all(Answer::absent);
  EXPECT_EQ(call("notice_permission", {{"ask", true}}).value, "default");
}

TEST_F(CommandsTest, UpdateCommandsFollowTheInstalledFlag) {
  ASSERT_EQ(test.app->state().get<update::Installed>(), installed);
  auto updated = call("app_updated", shell::Json::object());
  EXPECT_TRUE(updated.ok);
  EXPECT_EQ(updated.value, false);
  // Nothing installed: null, and the program runs on.
  auto restart = call("app_restart", shell::Json::object());
  EXPECT_TRUE(restart.ok);
  EXPECT_TRUE(restart.value.is_null());
  EXPECT_EQ(test.backend->quit_code(), std::nullopt);

  installed->value.store(true, std::memory_order_release);
  updated = call("app_updated", {{"ignored", 1}});
  EXPECT_TRUE(updated.ok);
  EXPECT_EQ(updated.value, true);
  // Installed: the event loop ends for the restart and the page is not answered.
  bool answered = false;
  test.host->on_invoke("studio", std::string(pellix::settings::cloud_origin) + "/", "app_restart",
                       shell::Json::object(), [&](bool, shell::Json) { answered = true; });
  EXPECT_EQ(test.backend->quit_code(), 0);
  EXPECT_FALSE(answered);
}

TEST_F(CommandsTest, BadArgumentsAreRejectedNamingKeyAndCommand) {
  struct Case {
    const char* command;
    shell::Json args;
    const char* error;
  };
  const Case cases[] = {
      {"notice_show",
       {{"title", "t"}, {"body", "b"}},
       "invalid args `link` for command `notice_show`: missing required key link"},
      {"notice_show",
       {{"body", "b"}, {"link", "#c"}},
       "invalid args `title` for command `notice_show`: missing required key title"},
      {"notice_show",
       {{"title", 1}, {"body", "b"}, {"link", "#c"}},
       "invalid args `title` for command `notice_show`: invalid type: number, expected a string"},
      {"notice_show",
       {{"title", "t"}, {"body", nullptr}, {"link", "#c"}},
       "invalid args `body` for command `notice_show`: invalid type: null, expected a string"},
      {"notice_show",
       {{"title", "t"}, {"body", "b"}, {"link", "#c"}, {"silent", "yes"}},
       "invalid args `silent` for command `notice_show`: invalid type: string, expected a boolean"},
      {"notice_permission", shell::Json::object(),
       "invalid args `ask` for command `notice_permission`: missing required key ask"},
      {"notice_permission",
       {{"ask", "true"}},
       "invalid args `ask` for command `notice_permission`: invalid type: string, expected a boolean"},
      {"notice_permission",
       {{"ask", nullptr}},
       "invalid args `ask` for command `notice_permission`: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.error);
  }
  // The commands' bodies never ran.
  EXPECT_TRUE(center->shown().empty());
  EXPECT_EQ(center->status_asks(), 0);
}

TEST_F(CommandsTest, OnlyExactNamesAreHandled) {
  for (const char* name : {"Notice_show", "NOTICE_PERMISSION", "notice_show ", "noticeshow", "notice",
                           "App_updated", "app_restart ", "APP_RESTART"}) {
    auto reply = call(name, notice({{"ask", true}}));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, std::string("command ") + name + " not found");
  }
  EXPECT_TRUE(center->shown().empty());
  EXPECT_EQ(center->status_asks(), 0);
}

TEST_F(CommandsTest, PagesOfAnotherOriginCannotCall) {
  const std::string foreign_pages[] = {"https://example.com/", "http://127.0.0.1/",
                                       std::string(pellix::settings::cloud_origin) + "0/"};
  for (const auto& page : foreign_pages) {
    for (const char* command : {"notice_show", "app_updated", "app_restart", "notice_permission"}) {
      auto reply = call(command, notice({{"ask", true}}), page);
      EXPECT_FALSE(reply.ok) << page;
      EXPECT_EQ(reply.value, std::string(command) + " not allowed on window studio") << page;
    }
  }
  EXPECT_TRUE(center->shown().empty());
  EXPECT_EQ(center->status_asks(), 0);
}

}  // namespace
