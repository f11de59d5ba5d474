/*
 * Checks what happens to an address that a cloud window is about to load: it may stay in the
 * window, go to the browser or mail program, open a numbered window, start a sign-in, or be
 * dropped. The fixture runs the code on a fake backend and on fake launchers that record what they
 * were asked to open, so a case compares the returned bool with those records. Window creation is
 * queued, so the backend has to be drained before its calls or windows are read. The last test
 * covers the variant that works without a cloud record.
 */
#include "cloud/navigation.h"

#include <gtest/gtest.h>

#include "base/url.h"
#include "cloud/loopback.h"
#include "pellix/settings.h"
#include "support/fake_backend.h"
#include "support/fake_launchers.h"

namespace {

constexpr const char* kOrigin = "https://cloud.example";

class Navigate : public ::testing::Test {
 protected:
  // The launcher record outlives a single test, so it is cleared first. If the application does
  // not start, the fatal assertion skips the test body, but TearDown still runs, which is why that
  // checks the backend for null.
  void SetUp() override {
    fake_launchers::clear();
    test_ = fake::start(builder_);
    ASSERT_TRUE(test_.app);
    cloud_ = std::make_shared<cloud::Cloud>(test_.app, kOrigin, "/tmp/unused-downloads");
  }
  void TearDown() override {
    // Built windows hold the record in their handlers, and the record holds
    // the application: forgetting them lets both go.
    if (test_.backend) test_.backend->windows().clear();
  }
  bool navigate(const std::string& url) { return cloud::window::navigate(cloud_, "studio", url); }
  // Drains the queue before reading the log, so calling this also builds the windows that are
  // waiting. Failed attempts are listed too, since the log holds calls and not results.
  std::vector<std::string> created() {
    test_.backend->drain();
    std::vector<std::string> calls;
    for (const auto& call : test_.backend->calls()) {
      if (call.starts_with("create_window")) calls.push_back(call);
    }
    return calls;
  }

  // Members are destroyed in reverse order: the record lets go of the application before the fake
  // application and its builder go.
  shell::Builder builder_;
  fake::TestApp test_;
  std::shared_ptr<cloud::Cloud> cloud_;
};

TEST_F(Navigate, DecidesEachAddressInTheOrderOfThePolicy) {
  const std::string support = pellix::settings::support_mail;
  struct Case {
    std::string url;
    bool allowed;
    std::vector<std::string> launched;
  };
  // Origins are compared by scheme, host and port: ":443" and "CLOUD" still match, while http,
  // ":8443" and a subdomain go to the browser. Support mail with a subject and body goes out, but
  // a cc stops the whole link.
  const Case cases[] = {
      {"about:blank", true, {}},
      {"about:srcdoc", true, {}},
      {"blob:https://cloud.example/0b7e3c1a-6d2f-4d8e-9f10-2a3b4c5d6e7f", true, {}},
      {"blob:https://other.example/0b7e3c1a-6d2f-4d8e-9f10-2a3b4c5d6e7f", false, {}},
      {"data:text/html,<p>hi</p>", false, {}},
      {"https://other.example/page?q=1#top", false, {"browser https://other.example/page?q=1#top"}},
      {"http://other.example/", false, {"browser http://other.example/"}},
      {"http://cloud.example/board", false, {"browser http://cloud.example/board"}},
      {"https://cloud.example:8443/board", false, {"browser https://cloud.example:8443/board"}},
      {"https://sub.cloud.example/", false, {"browser https://sub.cloud.example/"}},
      {"mailto:" + support + "?subject=Help&body=Hi",
       false,
       {"mail mailto:" + support + "?subject=Help&body=Hi"}},
      {"mailto:" + support + "?cc=boss@example.com", false, {}},
      {"mailto:someone@example.com", false, {}},
      {"tel:+123456", false, {}},
      {"file:///etc/passwd", false, {}},
      {"pellix-custom:open", false, {}},
      {"javascript:alert(1)", false, {}},
      {"https://CLOUD.example/board", true, {}},
      {"https://cloud.example:443/board", true, {}},
      {"https://cloud.example/", true, {}},
      {"https://cloud.example/board?x=1#y", true, {}},
      // The reserved routes are matched on their exact path only.
      {"https://cloud.example/_pellix_desktop/window/", true, {}},
      {"https://cloud.example/_op/login/", true, {}},
      {"https://cloud.example/_OP/login", true, {}},
      {"https://cloud.example/_op/log%69n", true, {}},
      {"https://cloud.example/_op/login2", true, {}},
      {"not a url", false, {}},
  };
  for (const auto& c : cases) {
    // Without this, entries from earlier rows would still be in the record and the exact
    // comparison below would fail.
    fake_launchers::clear();
    EXPECT_EQ(navigate(c.url), c.allowed) << c.url;
    EXPECT_EQ(fake_launchers::launched(), c.launched) << c.url;
  }
  // The near misses of the window route, such as the one with a trailing slash, load as ordinary
  // pages and queue no window.
  EXPECT_TRUE(created().empty());
}

TEST_F(Navigate, LauncherFailuresAreReportedAndTheNavigationStillCancelled) {
  loopback::StderrFile stderr_file;
  fake_launchers::fail_browser("no default browser");
  EXPECT_FALSE(navigate("https://other.example/"));
  fake_launchers::fail_mail("open refused the mail link");
  EXPECT_FALSE(navigate("mailto:" + std::string(pellix::settings::support_mail)));
  EXPECT_EQ(stderr_file.text(),
            "open_link_failed: no default browser\nopen_link_failed: open refused the mail link\n");
}

TEST_F(Navigate, TheWindowRouteOpensOnlyCloudPagesInNumberedWindows) {
  // Each row fails on its u parameter: absent, relative, of another origin, or of another scheme.
  // An empty first u is not rescued by a good second one, and the name is case-sensitive.
  const char* ignored[] = {
      "https://cloud.example/_pellix_desktop/window",
      "https://cloud.example/_pellix_desktop/window?x=1",
      "https://cloud.example/_pellix_desktop/window?u=%2Fboard",
      "https://cloud.example/_pellix_desktop/window?u=board",
      "https://cloud.example/_pellix_desktop/window?u=https%3A%2F%2Fother.example%2F",
      "https://cloud.example/_pellix_desktop/window?u=http%3A%2F%2Fcloud.example%2F",
      "https://cloud.example/_pellix_desktop/window?u=&u=https%3A%2F%2Fcloud.example%2Fb",
      "https://cloud.example/_pellix_desktop/window?U=https%3A%2F%2Fcloud.example%2Fb",
  };
  for (const char* url : ignored) EXPECT_FALSE(navigate(url)) << url;
  EXPECT_TRUE(created().empty());
  EXPECT_TRUE(fake_launchers::launched().empty());
  // A refused address takes no number, so the first window opened below is still studio-1.
  EXPECT_EQ(cloud_->window_serial.load(), 0u);

  // The first u wins and other parameters are skipped. Its value is decoded once: "%2Fa%3Fq%3D1"
  // becomes "/a?q=1".
  EXPECT_FALSE(
      navigate("https://cloud.example/_pellix_desktop/window?x=0&u=https%3A%2F%2Fcloud.example%2Fa%3Fq%3D1"
               "&u=https%3A%2F%2Fcloud.example%2Fignored"));
  // An unescaped value works too. The plus is read as a space, which the parsed address then
  // writes as "%20".
  EXPECT_FALSE(navigate("https://cloud.example/_pellix_desktop/window?u=https://cloud.example/b+c"));
  // Built only once the navigation callback has returned.
  EXPECT_TRUE(test_.backend->windows().empty());
  // This call drains the queue, so it has to come after the check that no window exists yet.
  EXPECT_EQ(created(), (std::vector<std::string>{"create_window studio-1", "create_window studio-2"}));
  EXPECT_EQ(test_.backend->windows().at("studio-1").spec.url, "https://cloud.example/a?q=1");
  EXPECT_EQ(test_.backend->windows().at("studio-2").spec.url, "https://cloud.example/b%20c");
  EXPECT_TRUE(fake_launchers::launched().empty());
}

// The number is taken before the window is built, so the failed studio-1 is not reused and the
// next window is studio-2.
TEST_F(Navigate, AWindowThatCannotBeBuiltIsReportedAndUsesUpItsNumber) {
  loopback::StderrFile stderr_file;
  test_.backend->fail("create_window", "no display");
  EXPECT_FALSE(navigate("https://cloud.example/_pellix_desktop/window?u=https%3A%2F%2Fcloud.example%2Fa"));
  EXPECT_EQ(created(), std::vector<std::string>{"create_window studio-1"});
  // The error is written while the queue drains, so it can be read only after created() has run.
  EXPECT_EQ(stderr_file.text(), "cloud_window_failed: no display\n");

  test_.backend->succeed("create_window");
  EXPECT_FALSE(navigate("https://cloud.example/_pellix_desktop/window?u=https%3A%2F%2Fcloud.example%2Fb"));
  test_.backend->drain();
  EXPECT_TRUE(test_.backend->windows().contains("studio-2"));
}

TEST_F(Navigate, TheLoginRouteStartsASignInAndANewerOneReplacesIt) {
  loopback::StderrFile stderr_file;
  EXPECT_FALSE(navigate("https://cloud.example/_op/login?next=%2Fboard"));
  ASSERT_TRUE(fake_launchers::wait_for(1));
  // Skips the 8 characters of "browser " to leave the bare address.
  auto first = base::Url::parse(fake_launchers::launched()[0].substr(8));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path(), "/_op/login");
  // The page's own query is kept as it was written, and the desktop parameter is appended to it.
  EXPECT_TRUE(first->query()->starts_with("next=%2Fboard&desktop="));
  std::shared_ptr<cloud::SignInTask> first_task;
  {
    // The task pointer is shared under this mutex; a copy is taken so the lock can be released at
    // once.
    std::lock_guard lock(cloud_->sign_in_mutex);
    first_task = cloud_->sign_in_task;
  }
  ASSERT_TRUE(first_task);

  EXPECT_FALSE(navigate("https://cloud.example/_op/login"));
  uint16_t first_port = 0;
  for (const auto& [name, value] : first->query_pairs()) {
    // The desktop parameter carries the local port on which the sign-in listens.
    if (name == "desktop") first_port = static_cast<uint16_t>(std::stoi(value));
  }
  // A refused connection shows that the newer sign-in closed the listener of the first.
  EXPECT_TRUE(loopback::wait_until_refused(first_port));
  ASSERT_TRUE(fake_launchers::wait_for(2));
  std::shared_ptr<cloud::SignInTask> second_task;
  {
    std::lock_guard lock(cloud_->sign_in_mutex);
    second_task = cloud_->sign_in_task;
  }
  // Holding first_task keeps its memory from being reused, so different pointers do mean different
  // tasks.
  EXPECT_NE(second_task, first_task);
  auto second = base::Url::parse(fake_launchers::launched()[1].substr(8));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->query(), first->query());
  // Replacing a sign-in is not reported as an error.
  EXPECT_EQ(stderr_file.text(), "");

  // The task holds the record; it must end before the application does.
  second_task->abort();
  for (const auto& [name, value] : second->query_pairs()) {
    if (name == "desktop") {
      EXPECT_TRUE(loopback::wait_until_refused(static_cast<uint16_t>(std::stoi(value))));
    }
  }
}

// There is no window to stay in here, so even a cloud page goes to the browser. The function
// returns nothing, and the launcher record is the only result to check. "MAILTO:" comes out in
// lower case, and a bcc drops the whole link.
TEST(Elsewhere, SendsWebAndSupportMailOutAndDropsTheRest) {
  const std::string support = pellix::settings::support_mail;
  struct Case {
    std::string url;
    std::vector<std::string> launched;
  };
  const Case cases[] = {
      {"https://cloud.example/board", {"browser https://cloud.example/board"}},
      {"http://127.0.0.1:9/x", {"browser http://127.0.0.1:9/x"}},
      {"mailto:" + support + "?body=b&subject=s", {"mail mailto:" + support + "?body=b&subject=s"}},
      {"MAILTO:" + support, {"mail mailto:" + support}},
      {"mailto:" + support + "?bcc=x@example.com", {}},
      {"ftp://files.example/a", {}},
      {"blob:https://cloud.example/0b7e3c1a", {}},
      {"about:blank", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    fake_launchers::clear();
    cloud::window::elsewhere(c.url);
    EXPECT_EQ(fake_launchers::launched(), c.launched) << c.url;
  }
}

}  // namespace
