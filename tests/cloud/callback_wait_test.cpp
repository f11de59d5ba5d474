#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "cloud/loopback.h"
#include "cloud/sign_in.h"

namespace {

using asio::ip::tcp;
using cloud::window::SignInLimits;
using loopback::kBadRequest;

constexpr const char* kOrigin = "https://cloud.example";
constexpr const char* kState = "3q2-7_Zk3-4_q9XnB0cAHgu1H7jq2r4T9q0s1b2c3dE";

// The accept loop on a real loopback listener, run on its own thread.
class CallbackWait : public ::testing::Test {
 protected:
  void start(SignInLimits limits) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    asio::co_spawn(io_, cloud::window::wait_for_callback(acceptor_, base, kState, kOrigin, limits),
                   [this](std::exception_ptr failure, base::Result<std::string> code) {
                     if (failure) {
                       result_.set_exception(failure);
                     } else {
                       result_.set_value(std::move(code));
                     }
                   });
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }
  base::Result<std::string> outcome() {
    auto future = result_.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
  std::string valid(std::string_view code) {
    return loopback::callback("state=" + std::string(kState) + "&code=" + std::string(code), port_);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::promise<base::Result<std::string>> result_;
  std::thread runner_;
};

TEST_F(CallbackWait, StrayAndInvalidRequestsGet400AndTheValidCallbackStillWins) {
  start(SignInLimits{});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string padding = "X-Padding: " + std::string(9000, 'a') + "\r\n";
  const std::string bad[] = {
      "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n",
      loopback::callback("state=stale&code=abc", port_),
      loopback::callback("state=" + std::string(kState) + "&state=" + kState + "&code=abc", port_),
      "GET /callback?state=" + std::string(kState) +
          "&code=abc HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n",
      "POST /callback?state=" + std::string(kState) + "&code=abc HTTP/1.1\r\n" + host + "\r\n",
      loopback::callback("state=" + std::string(kState) + "&error=access_denied", port_),
      // 9000 bytes of headers before the Host line: reading stops at 8193.
      "GET /callback?state=" + std::string(kState) + "&code=abc HTTP/1.1\r\n" + padding + host + "\r\n",
  };
  for (const auto& request : bad) EXPECT_EQ(loopback::exchange(port_, request), kBadRequest) << request;

  // A connection closed without a byte is an empty request.
  {
    loopback::Client client(port_);
    client.finish_sending();
    EXPECT_EQ(client.answer(), kBadRequest);
  }

  EXPECT_EQ(loopback::exchange(port_, valid("one+time")), loopback::redirect(kOrigin));
  auto code = outcome();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, "one time");
}

TEST_F(CallbackWait, UnfinishedAndSilentRequestsGet400OnceTheReadLimitRunsOut) {
  SignInLimits limits;
  limits.read_limit = std::chrono::milliseconds(200);
  start(limits);
  {
    loopback::Client unfinished(port_);
    unfinished.send("GET /callback?state=" + std::string(kState) + "&code=abc HTTP/1.1\r\nHost: 127.0.0.1:");
    EXPECT_EQ(unfinished.answer(), kBadRequest);
  }
  {
    loopback::Client silent(port_);
    EXPECT_EQ(silent.answer(), kBadRequest);
  }
  EXPECT_EQ(loopback::exchange(port_, valid("abc")), loopback::redirect(kOrigin));
  EXPECT_EQ(outcome().value_or("failed"), "abc");
}

TEST_F(CallbackWait, TheSizeCapEndsAReadThatWouldOtherwiseWaitForTheLimit) {
  SignInLimits limits;
  limits.read_limit = std::chrono::hours(1);
  start(limits);
  {
    // 8193 bytes, no end of headers, and the connection stays open.
    loopback::Client endless(port_);
    endless.send("GET /" + std::string(8188, 'a'));
    EXPECT_EQ(endless.answer(), kBadRequest);
  }
  // A valid callback whose end of headers is its 8193rd byte is read whole.
  std::string request = valid("abc");
  request.insert(request.find("User-Agent:"),
                 "X-Padding: " + std::string(8193 - request.size() - 13, 'p') + "\r\n");
  ASSERT_EQ(request.size(), 8193u);
  EXPECT_EQ(loopback::exchange(port_, request), loopback::redirect(kOrigin));
  EXPECT_EQ(outcome().value_or("failed"), "abc");
}

// Waits until the listener has accepted `count` connections (it holds them
// and itself on its port).
bool accepted(uint16_t port, size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loopback::descriptors_on(port).size() != count + 1) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(CallbackWait, SilentAndSlowConnectionsDoNotHoldBackTheCallback) {
  SignInLimits limits;
  // Nothing here may wait for a read limit: if one connection held back
  // another, the callback would get no answer within the client's 30 s.
  limits.read_limit = std::chrono::hours(1);
  start(limits);
  std::vector<std::unique_ptr<loopback::Client>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<loopback::Client>(port_));
    // Every other one sends a few bytes and then nothing, as a slow client.
    if (i % 2 == 1) waiting.back()->send("GET /callback?state=");
  }
  ASSERT_TRUE(accepted(port_, waiting.size()));
  EXPECT_EQ(loopback::exchange(port_, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), kBadRequest);
  EXPECT_EQ(loopback::exchange(port_, valid("abc")), loopback::redirect(kOrigin));
  EXPECT_EQ(outcome().value_or("failed"), "abc");

  // The wait's end closed the others unanswered; only the listener is left.
  for (auto& client : waiting) EXPECT_TRUE(client->closed_unanswered());
  EXPECT_EQ(loopback::descriptors_on(port_), std::vector<int>{acceptor_.native_handle()});
}

TEST_F(CallbackWait, PastTheBoundTheOldestConnectionIsClosedFirst) {
  SignInLimits limits;
  limits.read_limit = std::chrono::hours(1);
  limits.connections = 3;
  start(limits);
  std::vector<std::unique_ptr<loopback::Client>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<loopback::Client>(port_));
  ASSERT_TRUE(accepted(port_, 3));
  EXPECT_FALSE(waiting[0]->closed_unanswered(std::chrono::milliseconds(50)));

  // A flood: each newcomer is read, the oldest goes, the bound holds.
  for (int i = 0; i < 7; ++i) waiting.push_back(std::make_unique<loopback::Client>(port_));
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(waiting[i]->closed_unanswered()) << i;
  ASSERT_TRUE(accepted(port_, 3));
  for (size_t i = 7; i < 10; ++i)
    EXPECT_FALSE(waiting[i]->closed_unanswered(std::chrono::milliseconds(50))) << i;

  // The callback is the newest: it is read and answered, the oldest goes.
  EXPECT_EQ(loopback::exchange(port_, valid("abc")), loopback::redirect(kOrigin));
  EXPECT_EQ(outcome().value_or("failed"), "abc");
  EXPECT_TRUE(waiting[7]->closed_unanswered());
}

TEST_F(CallbackWait, OfTwoValidCallbacksAtOnceOneCodeWins) {
  start(SignInLimits{});
  loopback::Client first(port_);
  loopback::Client second(port_);
  ASSERT_TRUE(accepted(port_, 2));
  first.send(valid("first"));
  second.send(valid("second"));
  const std::string answers[] = {first.answer(), second.answer()};
  const std::string redirect = loopback::redirect(kOrigin);
  ASSERT_EQ(std::count(std::begin(answers), std::end(answers), redirect), 1) << answers[0] << "\n---\n"
                                                                             << answers[1];
  const std::string& other = answers[0] == redirect ? answers[1] : answers[0];
  EXPECT_TRUE(other == kBadRequest || other.empty()) << other;
  EXPECT_EQ(outcome().value_or("failed"), answers[0] == redirect ? "first" : "second");
}

TEST_F(CallbackWait, ExpiresWhenNoValidCallbackArrivesInTime) {
  SignInLimits limits;
  limits.callback_wait = std::chrono::milliseconds(300);
  limits.read_limit = std::chrono::milliseconds(100);
  start(limits);
  EXPECT_EQ(loopback::exchange(port_, loopback::callback("state=stale&code=abc", port_)), kBadRequest);
  auto code = outcome();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message(), "cloud_sign_in_expired");
}

}  // namespace
