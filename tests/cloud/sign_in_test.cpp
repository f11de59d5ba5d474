#include "cloud/sign_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/url.h"
#include "cloud/handshake.h"
#include "cloud/loopback.h"
#include "support/fake_backend.h"
#include "support/fake_launchers.h"

namespace {

using cloud::window::SignInLimits;

// No trailing slash: the tests append paths to it and compare whole addresses.
constexpr const char* kOrigin = "https://cloud.example";

// A studio window on the fake backend, the Cloud record behind it, and the
// sign-in URL the flow hands to the (stand-in) browser.
class SignIn : public ::testing::Test {
 protected:
  // The launch record is reached through free functions and outlives a fixture, so it is emptied
  // first. Otherwise opened(1) could return the address of an earlier test.
  void SetUp() override {
    fake_launchers::clear();
    test_ = fake::start(builder_);
    ASSERT_TRUE(test_.app);
    shell::WindowSpec spec;
    spec.label = "studio";
    spec.url = std::string(kOrigin) + "/";
    ASSERT_TRUE(test_.app->build_window(spec).has_value());
    cloud_ = std::make_shared<cloud::Cloud>(test_.app, kOrigin, "/tmp/unused-downloads");
    // Shortens the pause between cookie listings, so that the test which goes through 40 of them
    // stays quick.
    limits_.cookie_interval = std::chrono::milliseconds(5);
  }

  // Runs the flow itself (not the reporting task) and hands back its result.
  std::future<base::Result<void>> run(std::string login = std::string(kOrigin) + "/_op/login") {
    // The completion handler runs after this function has returned, so it shares ownership of the
    // promise; the caller holds only the future.
    auto done = std::make_shared<std::promise<base::Result<void>>>();
    auto future = done->get_future();
    // On a strand, as the program runs it: the flow's races between a read
    // and its time limit must not run their branches on two threads at once.
    // The fixture keeps the strand, as the program's task handle does: the
    // strand must outlive the flow's last step on it.
    strands_.push_back(asio::make_strand(test_.app->runtime()));
    asio::co_spawn(strands_.back(), cloud::window::sign_in(cloud_, "studio", std::move(login), limits_),
                   [done](std::exception_ptr failure, base::Result<void> result) {
                     // An exception that leaves the coroutine is carried into the future, so
                     // flow.get() rethrows it on the test thread instead of finish() waiting for a
                     // result that never comes.
                     if (failure) {
                       done->set_exception(failure);
                     } else {
                       done->set_value(std::move(result));
                     }
                   });
    return future;
  }

  // The query of the n-th address the stand-in browser received.
  std::map<std::string, std::vector<std::string>> opened(size_t n = 1) {
    // Counting starts at 1: opened(2) waits until two launches are recorded and reads the one at
    // index 1.
    EXPECT_TRUE(fake_launchers::wait_for(n));
    const std::string launch = fake_launchers::launched().at(n - 1);
    EXPECT_TRUE(launch.starts_with("browser ")) << launch;
    // Eight characters are cut off, the length of "browser " with its space.
    auto url = base::Url::parse(launch.substr(8));
    EXPECT_TRUE(url.has_value());
    std::map<std::string, std::vector<std::string>> pairs;
    if (!url) return pairs;
    // The address without its query shares the map with the parameters, under a key of its own.
    // Values are lists, so a parameter that occurs twice shows as a size of 2 and not as an
    // overwritten value.
    pairs["#path"] = {url->origin() + url->path()};
    for (auto& [name, value] : url->query_pairs()) pairs[name].push_back(value);
    return pairs;
  }
  static uint16_t port_of(std::map<std::string, std::vector<std::string>>& pairs) {
    // at(0) throws when the URL had no desktop parameter, which ends the test there rather than
    // letting it call a wrong port.
    return static_cast<uint16_t>(std::stoi(pairs["desktop"].at(0)));
  }

  // Plays the main thread until the flow has finished.
  base::Result<void> finish(std::future<base::Result<void>>& flow) {
    // The bound is real time, so a flow that hangs fails its test after 30 seconds instead of
    // blocking the whole run. Each turn waits up to 5 ms for the flow and then drains what it
    // asked of the main thread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (flow.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      test_.backend->drain();
      if (std::chrono::steady_clock::now() > end) return base::fail("test: the flow did not finish");
    }
    // Work queued just before the flow ended is still run here, so the assertions that follow see
    // its effects.
    test_.backend->drain();
    return flow.get();
  }

  shell::Builder builder_;
  fake::TestApp test_;
  // Declared after test_, so the strands are destroyed before it, and with it the fixture's hold
  // on the app whose runtime they were made from.
  std::vector<asio::strand<asio::io_context::executor_type>> strands_;
  std::shared_ptr<cloud::Cloud> cloud_;
  SignInLimits limits_;
};

TEST_F(SignIn, DeliversTheVerifierAndTheCodeToTheWindowThatStartedIt) {
  loopback::StderrFile stderr_file;
  // The login address already has a query. next must survive it, and the desktop=1 must give way
  // to the port: if the flow merely appended its own value, the size check on "desktop" would find
  // 2.
  auto flow = run(std::string(kOrigin) + "/_op/login?next=%2Fboard&desktop=1");
  auto pairs = opened();
  EXPECT_EQ(pairs["#path"], std::vector<std::string>{std::string(kOrigin) + "/_op/login"});
  EXPECT_EQ(pairs["next"], std::vector<std::string>{"/board"});
  ASSERT_EQ(pairs["desktop"].size(), 1u);
  ASSERT_EQ(pairs["desktop_state"].size(), 1u);
  ASSERT_EQ(pairs["desktop_challenge"].size(), 1u);
  const uint16_t port = port_of(pairs);
  const std::string state = pairs["desktop_state"][0];
  EXPECT_EQ(state.size(), 43u);

  // The code contains an escaped plus. It must reach the window's address as %2B again, because a
  // bare plus in a query is commonly read as a space.
  EXPECT_EQ(loopback::exchange(port, loopback::callback("state=" + state + "&code=c0de%2B1", port)),
            loopback::redirect(kOrigin));
  auto result = finish(flow);
  ASSERT_TRUE(result.has_value()) << result.error().message();

  ASSERT_EQ(test_.backend->cookie_jar.size(), 1u);
  const shell::Cookie& cookie = test_.backend->cookie_jar[0];
  EXPECT_EQ(cookie.name, "__Host-pellix_op_desktop");
  EXPECT_EQ(cookie.value.size(), 43u);
  // The verifier is separate from the state. The browser saw the state and the challenge, but the
  // verifier itself goes only into the window's cookie, and the next check ties it to that
  // challenge.
  EXPECT_NE(cookie.value, state);
  EXPECT_EQ(cloud::challenge_of(cookie.value), pairs["desktop_challenge"][0]);
  EXPECT_EQ(cookie.domain, "cloud.example");
  // Browsers accept a name that starts with __Host- only when the cookie is secure and its path is
  // "/", so changing either would lose the cookie.
  EXPECT_EQ(cookie.path, "/");
  EXPECT_TRUE(cookie.secure);
  EXPECT_TRUE(cookie.http_only);
  // Without an expiry it is a session cookie.
  EXPECT_FALSE(cookie.expires.has_value());

  auto& window = test_.backend->windows().at("studio");
  EXPECT_EQ(window.url, std::string(kOrigin) + "/_op/app-signin?code=c0de%2B1");
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  // Other backend calls, such as the cookie listings, are left out, so the comparison is about
  // order alone. The write has to come before the navigation for the page request to carry the
  // cookie.
  std::vector<std::string> order;
  for (const auto& call : test_.backend->calls()) {
    if (call.starts_with("set_cookie") || call.starts_with("navigate") || call.starts_with("show") ||
        call.starts_with("focus")) {
      order.push_back(call);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"set_cookie studio", "navigate studio", "show studio",
                                             "focus studio"}));
  EXPECT_TRUE(loopback::refuses(port));
  EXPECT_EQ(stderr_file.text(), "");
}

TEST_F(SignIn, EachAttemptHasItsOwnStateAndVerifier) {
  // Both flows are under way before either is answered. Their launches may arrive in either order,
  // so a and b are not tied to first and second; the loop therefore answers both ports before any
  // result is awaited.
  auto first = run();
  auto second = run();
  auto a = opened(1);
  auto b = opened(2);
  EXPECT_NE(a["desktop"], b["desktop"]);
  EXPECT_NE(a["desktop_state"], b["desktop_state"]);
  EXPECT_NE(a["desktop_challenge"], b["desktop_challenge"]);
  for (auto* pairs : {&a, &b}) {
    const uint16_t port = port_of(*pairs);
    loopback::exchange(port, loopback::callback("state=" + (*pairs)["desktop_state"][0] + "&code=x", port));
  }
  EXPECT_TRUE(finish(first).has_value());
  EXPECT_TRUE(finish(second).has_value());
}

TEST_F(SignIn, AWindowGoneBeforeTheCallbackStillSendsTheBrowserOn) {
  auto flow = run();
  auto pairs = opened();
  // The window goes while the flow waits for its callback. The browser must get its redirect all
  // the same, and the missing window becomes an error only in the flow's result, with no cookie
  // written.
  test_.backend->destroy("studio");
  const uint16_t port = port_of(pairs);
  EXPECT_EQ(
      loopback::exchange(port, loopback::callback("state=" + pairs["desktop_state"][0] + "&code=x", port)),
      loopback::redirect(kOrigin));
  auto result = finish(flow);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "cloud_window_missing");
  EXPECT_TRUE(test_.backend->cookie_jar.empty());
}

TEST_F(SignIn, ACookieThatNeverShowsUpIsReportedAndTheWindowNavigatesAnyway) {
  loopback::StderrFile stderr_file;
  test_.backend->store_keeps_cookies = false;  // the store says yes, its listings never show it
  auto flow = run();
  auto pairs = opened();
  const uint16_t port = port_of(pairs);
  loopback::exchange(port, loopback::callback("state=" + pairs["desktop_state"][0] + "&code=x", port));
  // The flow counts as successful even though the cookie was never seen; the line on standard
  // error is the only sign of it.
  ASSERT_TRUE(finish(flow).has_value());
  EXPECT_EQ(stderr_file.text(), "cloud_sign_in_cookie_missing\n");
  EXPECT_EQ(test_.backend->windows().at("studio").url, std::string(kOrigin) + "/_op/app-signin?code=x");
  // A cookie that stays absent is looked for 40 times before the flow moves on, so it delays the
  // navigation but cannot block it.
  size_t listings = 0;
  for (const auto& call : test_.backend->calls()) listings += call.starts_with("cookies studio") ? 1 : 0;
  EXPECT_EQ(listings, 40u);
}

TEST_F(SignIn, AFailedCookieWriteIsReportedAndTheWindowStaysWhereItWas) {
  loopback::StderrFile stderr_file;
  test_.backend->fail("set_cookie", "store refused");
  // Started through the reporting task and not through run(), because the printed line is what is
  // under test.
  auto task = cloud::window::start_sign_in(cloud_, std::string(kOrigin) + "/_op/login", "studio", limits_);
  auto pairs = opened();
  const uint16_t port = port_of(pairs);
  EXPECT_EQ(
      loopback::exchange(port, loopback::callback("state=" + pairs["desktop_state"][0] + "&code=x", port)),
      loopback::redirect(kOrigin));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // There is no future to wait on here, so a complete line on standard error marks the end.
  // Draining inside the loop lets the cookie write reach the backend and fail.
  while (stderr_file.text().find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    test_.backend->drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stderr_file.text(), "cloud_sign_in_failed: store refused\n");
  // Nothing after the write: no listing, no navigation, the window unmoved.
  test_.backend->drain();
  std::vector<std::string> after;
  for (const auto& call : test_.backend->calls()) {
    // Calls are cut at the first space, so "set_cookie studio" counts as "set_cookie". The window
    // creation from SetUp is skipped.
    if (!call.starts_with("create_window")) after.push_back(call.substr(0, call.find(' ')));
  }
  EXPECT_EQ(after, std::vector<std::string>{"set_cookie"});
  EXPECT_EQ(test_.backend->windows().at("studio").url, std::string(kOrigin) + "/");
  EXPECT_TRUE(loopback::refuses(port));
}

TEST_F(SignIn, AnAbortWhileConnectionsAreReadClosesEveryOne) {
  loopback::StderrFile stderr_file;
  // With an hour to read, no connection can run into its own limit during the test, so the closing
  // seen below comes from the abort.
  limits_.read_limit = std::chrono::hours(1);
  auto task = cloud::window::start_sign_in(cloud_, std::string(kOrigin) + "/_op/login", "studio", limits_);
  auto pairs = opened();
  const uint16_t port = port_of(pairs);
  std::vector<std::unique_ptr<loopback::Client>> reading;
  for (int i = 0; i < 8; ++i) {
    reading.push_back(std::make_unique<loopback::Client>(port));
    // Odd clients send a request line without its end and even ones send nothing, so four
    // connections are stopped in the middle of a request and four before its first byte.
    if (i % 2 == 1) reading.back()->send("GET /callback?state=" + pairs["desktop_state"][0]);
  }
  // The listener and every connection it took stay out of programs the
  // process starts. (A connection is marked just after its accept returns:
  // the moment between is what the launchers cover by passing children
  // standard input, output and error only.)
  auto all_marked = [](const std::vector<int>& fds) {
    return std::all_of(fds.begin(), fds.end(), [](int fd) { return loopback::close_on_exec(fd); });
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto held = loopback::descriptors_on(port);
  // Connections are accepted on another thread, hence the polling. Nine descriptors are expected:
  // eight accepted connections and the listener; the clients' own ends are not counted.
  while ((held.size() != reading.size() + 1 || !all_marked(held)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    held = loopback::descriptors_on(port);
  }
  ASSERT_EQ(held.size(), reading.size() + 1);
  // Checked again because the loop also ends when its ten seconds run out; this way the message
  // names the descriptor.
  for (int fd : held) EXPECT_TRUE(loopback::close_on_exec(fd)) << fd;

  task->abort();
  for (auto& client : reading) EXPECT_TRUE(client->closed_unanswered());
  EXPECT_TRUE(loopback::wait_until_refused(port));
  EXPECT_EQ(loopback::descriptors_on(port), std::vector<int>{});
  EXPECT_EQ(stderr_file.text(), "");
}

TEST_F(SignIn, StoreAndBrowserFailuresEndTheFlowWithTheirMessage) {
  // A listing that fails is treated differently from one that merely lacks the cookie: it ends the
  // flow, and the window does not navigate.
  test_.backend->fail("cookies", "store unreadable");
  auto flow = run();
  auto pairs = opened();
  const uint16_t port = port_of(pairs);
  loopback::exchange(port, loopback::callback("state=" + pairs["desktop_state"][0] + "&code=x", port));
  auto result = finish(flow);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "store unreadable");
  EXPECT_EQ(test_.backend->windows().at("studio").url, std::string(kOrigin) + "/");

  // Without a browser no callback can come, so this part neither waits for a launch nor calls a
  // port; the flow has to end by itself.
  fake_launchers::fail_browser("no browser here");
  auto refused = run();
  auto refused_result = finish(refused);
  ASSERT_FALSE(refused_result.has_value());
  EXPECT_EQ(refused_result.error().message(), "no browser here");
}

TEST_F(SignIn, TheTaskReportsExpiryAndClosesItsPort) {
  loopback::StderrFile stderr_file;
  SignInLimits limits;
  limits.callback_wait = std::chrono::milliseconds(200);
  auto task = cloud::window::start_sign_in(cloud_, std::string(kOrigin) + "/_op/login", "studio", limits);
  auto pairs = opened();
  // Nothing drains the backend here: expiry is reported without any help from the main thread.
  EXPECT_TRUE(stderr_file.wait_for("\n"));
  EXPECT_EQ(stderr_file.text(), "cloud_sign_in_failed: cloud_sign_in_expired\n");
  // One check is enough because the port is closed by the time the line is printed. After abort()
  // it may close slightly later, which is why those tests use wait_until_refused.
  EXPECT_TRUE(loopback::refuses(port_of(pairs)));
}

TEST_F(SignIn, AnAbortedTaskClosesItsPortAndPrintsNothing) {
  loopback::StderrFile stderr_file;
  auto first = cloud::window::start_sign_in(cloud_, std::string(kOrigin) + "/_op/login", "studio", limits_);
  auto pairs = opened();
  const uint16_t port = port_of(pairs);
  first->abort();
  EXPECT_TRUE(loopback::wait_until_refused(port));

  // A later task that fails shows the aborted one said nothing meanwhile.
  SignInLimits quick;
  quick.callback_wait = std::chrono::milliseconds(50);
  auto second = cloud::window::start_sign_in(cloud_, std::string(kOrigin) + "/_op/login", "studio", quick);
  EXPECT_TRUE(stderr_file.wait_for("\n"));
  EXPECT_EQ(stderr_file.text(), "cloud_sign_in_failed: cloud_sign_in_expired\n");
}

}  // namespace
