#include "cloud/sign_in.h"

#include <fcntl.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/random.h"
#include "base/report.h"
#include "base/url.h"
#include "browser/browser.h"
#include "cloud/handshake.h"

namespace cloud::window {
namespace {

using asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
constexpr std::string_view kSignedInPath = "/_op/app-signed-in";
constexpr std::string_view kAppSignInPath = "/_op/app-signin";
constexpr size_t kSecretBytes = 32;

std::string redirect_to(std::string_view origin) {
  return "HTTP/1.1 303 See Other\r\nLocation: " + std::string(origin) + std::string(kSignedInPath) +
         "\r\nConnection: close\r\n\r\n";
}

// 32 bytes from the system's secure source, as 43 base64url characters.
std::string secret() {
  return base::base64url_encode(base::random_bytes(kSecretBytes));
}

// Completes after `duration`; throws when cancelled, so it never wins a race
// it was cancelled out of.
asio::awaitable<void> sleep(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Reads until the end of the headers (CR LF CR LF), the size cap (more than
// kMaxRequestBytes in), or the end of the stream. The buffer ends exactly
// where reading one byte at a time would have stopped: at the end of the
// headers, never past the byte that crossed the cap. False when a read failed.
asio::awaitable<bool> read_request(tcp::socket& socket, std::string& request) {
  while (request.size() <= kMaxRequestBytes) {
    const size_t before = request.size();
    request.resize(kMaxRequestBytes + 1);
    auto [error, count] = co_await socket.async_read_some(
        asio::buffer(request.data() + before, request.size() - before), as_tuple);
    request.resize(before + count);
    if (error == asio::error::eof) co_return true;
    if (error) co_return false;
    const size_t end = request.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end != std::string::npos) {
      request.resize(end + 4);
      co_return true;
    }
  }
  co_return true;
}

asio::awaitable<void> write_answer(tcp::socket& socket, std::string_view answer) {
  // The browser may already have gone; its answer is a courtesy.
  co_await asio::async_write(socket, asio::buffer(answer), as_tuple);
}

// Descriptors of the sign-in never reach a program the process starts (the
// browser and mail launchers): a child holding the listener would keep the
// port accepting after the flow ended, and one holding a callback connection
// would keep the browser waiting for its answer.
void keep_from_children(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool is_loopback_peer(const tcp::socket& socket) {
  asio::error_code error;
  const auto peer = socket.remote_endpoint(error);
  return !error && peer.address().is_loopback();
}

void close(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The loopback connections of one wait, read side by side: each gets its own
// read limit and answer, the first valid callback's code ends the wait, and
// no connection or coroutine outlives it (close_all joins them). Lives on the
// waiting coroutine's frame; everything here runs on that coroutine's
// executor (the flow's strand), so no member needs a lock.
class Callbacks {
 public:
  Callbacks(asio::any_io_executor executor, std::string base_address, std::string state,
            std::string_view origin, const SignInLimits& limits)
      : executor_(std::move(executor)),
        base_address_(std::move(base_address)),
        state_(std::move(state)),
        redirect_(redirect_to(origin)),
        limits_(limits),
        arrived_(executor_, Clock::time_point::max()),
        idle_(executor_, Clock::time_point::max()) {}
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // Reads, answers and closes `socket` on a coroutine of its own. At the
  // bound, the oldest open connection is closed first.
  void serve(tcp::socket socket) {
    if (open_.size() >= std::max<size_t>(limits_.connections, 1)) {
      close(*open_.front());
      open_.pop_front();
    }
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    open_.push_back(connection);
    ++running_;
    auto exchange = answer(connection);
    asio::co_spawn(executor_, std::move(exchange), [this](std::exception_ptr) {
      if (--running_ == 0) idle_.cancel();
    });
  }

  // The code of the first valid callback, once its 303 has been written.
  // Cancelled with the race it is part of (the next suspension then throws).
  asio::awaitable<std::string> code() {
    while (!code_) co_await arrived_.async_wait(as_tuple);
    co_return *code_;
  }

  // Closes every open connection and waits until each connection's coroutine
  // has ended. The caller turns off throwing on cancellation first, so this
  // also runs after an abort; the wait itself cannot be cancelled.
  asio::awaitable<void> close_all() {
    for (auto& connection : open_) close(*connection);
    open_.clear();
    while (running_ > 0) {
      co_await idle_.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), as_tuple));
    }
  }

 private:
  asio::awaitable<void> answer(std::shared_ptr<tcp::socket> connection) {
    std::string request;
    auto reading = read_request(*connection, request);
    auto read_limit = sleep(limits_.read_limit);
    auto read = co_await (std::move(reading) || std::move(read_limit));
    std::optional<std::string> code;
    if (read.index() == 0 && std::get<0>(read)) {
      // A failed check's message is of no use to the browser: it gets a 400.
      if (auto parsed = parse_callback(request, base_address_, state_)) code = std::move(*parsed);
    }
    // One code only: a second valid callback, even for the same state, is refused.
    const bool wins = code.has_value() && !claimed_;
    if (wins) claimed_ = true;
    auto writing = write_answer(*connection, wins ? std::string_view(redirect_) : kBadRequest);
    auto write_limit = sleep(limits_.read_limit);
    co_await (std::move(writing) || std::move(write_limit));
    close(*connection);
    std::erase(open_, connection);
    if (wins) {
      code_ = std::move(code);
      arrived_.cancel();
    }
  }

  asio::any_io_executor executor_;
  const std::string base_address_;
  const std::string state_;
  const std::string redirect_;
  const SignInLimits limits_;
  std::list<std::shared_ptr<tcp::socket>> open_;  // oldest first
  size_t running_ = 0;                            // connection coroutines not yet ended
  bool claimed_ = false;
  std::optional<std::string> code_;
  asio::steady_timer arrived_;  // cancelled once code_ is set
  asio::steady_timer idle_;     // cancelled once running_ drops to zero
};

// Accepts until an accept fails; hands each loopback connection to `callbacks`.
asio::awaitable<base::Result<void>> accept_loop(tcp::acceptor& acceptor, Callbacks& callbacks) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(as_tuple);
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error) co_return base::fail(error.message());
    keep_from_children(socket.native_handle());
    if (!is_loopback_peer(socket)) {
      close(socket);
      continue;
    }
    callbacks.serve(std::move(socket));
  }
}

// Binds the listener on the IPv4 loopback address, on a port the system picks.
asio::awaitable<base::Result<void>> bind_loopback(tcp::acceptor& acceptor) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [error, endpoints] = co_await resolver.async_resolve("127.0.0.1", "0", as_tuple);
  if (error) co_return base::fail(error.message());
  if (endpoints.empty()) co_return base::fail("could not resolve to any address");
  asio::error_code last;
  for (const auto& entry : endpoints) {
    asio::error_code attempt;
    tcp::acceptor candidate(acceptor.get_executor());
    candidate.open(entry.endpoint().protocol(), attempt);
    if (!attempt) keep_from_children(candidate.native_handle());
    if (!attempt) candidate.bind(entry.endpoint(), attempt);
    if (!attempt) candidate.listen(asio::socket_base::max_listen_connections, attempt);
    if (!attempt) {
      acceptor = std::move(candidate);
      co_return base::Result<void>();
    }
    last = attempt;
  }
  co_return base::fail(last.message());
}

// An answer the main thread gives through a callback, handed back to this
// coroutine's executor. `ask` passes the callback on to the framework.
template <typename Answer>
asio::awaitable<Answer> main_thread_answer(std::function<void(std::function<void(Answer)>)> ask) {
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&ask, executor](auto handler) {
    auto pending = std::make_shared<decltype(handler)>(std::move(handler));
    auto work = asio::make_work_guard(executor);
    ask([pending, work](Answer answer) mutable {
      asio::post(work.get_executor(),
                 [pending, answer = std::move(answer)]() mutable { (*pending)(std::move(answer)); });
      work.reset();
    });
  };
  // A local, not a temporary of the co_await expression: g++ 12 destroys such
  // a temporary twice, and with it the executor it holds.
  Answer answer = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(
      initiate, asio::use_awaitable);
  co_return answer;
}

// The window's cookies for `url`.
asio::awaitable<base::Result<std::vector<shell::Cookie>>> list_cookies(const shell::Window& window,
                                                                       const std::string& url) {
  using Answer = base::Result<std::vector<shell::Cookie>>;
  return main_thread_answer<Answer>(
      [&window, &url](std::function<void(Answer)> done) { window.cookies(url, std::move(done)); });
}

// Writes `cookie` into the window's store; the store's own answer.
asio::awaitable<base::Result<void>> write_cookie(const shell::Window& window, const shell::Cookie& cookie) {
  using Answer = base::Result<void>;
  return main_thread_answer<Answer>(
      [&window, &cookie](std::function<void(Answer)> done) { window.set_cookie(cookie, std::move(done)); });
}

bool holds_verifier(const std::vector<shell::Cookie>& cookies, const std::string& verifier) {
  for (const auto& cookie : cookies) {
    if (cookie.name == kSignInCookie && cookie.value == verifier) return true;
  }
  return false;
}

// Waits until the store lists the cookie, so the app-signin page is loaded
// with it even where a store answers a write before its listings show it.
asio::awaitable<base::Result<void>> await_cookie(const shell::Window& window, const std::string& url,
                                                 const std::string& verifier, const SignInLimits& limits) {
  for (int check = 1; check <= limits.cookie_checks; ++check) {
    auto cookies = co_await list_cookies(window, url);
    if (!cookies) co_return std::unexpected(cookies.error());
    if (holds_verifier(*cookies, verifier)) co_return base::Result<void>();
    if (check < limits.cookie_checks) co_await sleep(limits.cookie_interval);
  }
  base::warn("cloud_sign_in_cookie_missing");
  co_return base::Result<void>();
}

// Puts the verifier into the window and opens the app-signin page with the code.
asio::awaitable<base::Result<void>> deliver(const Cloud& cloud, const std::string& label,
                                            const std::string& code, const std::string& verifier,
                                            const SignInLimits& limits) {
  auto window = cloud.app->get_window(label);
  if (!window) co_return base::fail("cloud_window_missing");
  auto origin = base::Url::parse(cloud.origin);
  if (!origin) co_return std::unexpected(origin.error());
  if (origin->host().empty()) co_return base::fail("cloud_origin_host");

  shell::Cookie cookie;
  cookie.name = kSignInCookie;
  cookie.value = verifier;
  cookie.domain = origin->host();
  cookie.path = "/";
  cookie.secure = true;
  cookie.http_only = true;
  if (auto written = co_await write_cookie(*window, cookie); !written) co_return written;

  auto page = base::Url::parse(kAppSignInPath, *origin);
  if (!page) co_return std::unexpected(page.error());
  if (auto seen = co_await await_cookie(*window, page->href(), verifier, limits); !seen) co_return seen;

  page->set_query_pairs({{"code", code}});
  if (auto navigated = window->navigate(page->href()); !navigated) co_return navigated;
  if (auto shown = window->show(); !shown) co_return shown;
  co_return window->focus();
}

// The handle a newer sign-in aborts the task through.
class Task final : public SignInTask, public std::enable_shared_from_this<Task> {
 public:
  explicit Task(asio::strand<asio::io_context::executor_type> strand) : strand_(std::move(strand)) {}

  void abort() override {
    aborted_.store(true, std::memory_order_release);
    // The signal belongs to the task's strand; it is emitted there.
    asio::post(strand_,
               [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
  }

  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  asio::cancellation_slot slot() { return signal_.slot(); }
  const asio::strand<asio::io_context::executor_type>& strand() const { return strand_; }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> aborted_{false};
};

}  // namespace

asio::awaitable<base::Result<std::string>> wait_for_callback(tcp::acceptor& acceptor,
                                                             std::string base_address, std::string state,
                                                             std::string origin, SignInLimits limits) {
  Callbacks callbacks(co_await asio::this_coro::executor, std::move(base_address), std::move(state), origin,
                      limits);
  base::Result<std::string> code = base::fail("cloud_sign_in_expired");
  std::exception_ptr aborted;
  try {
    // Locals, not temporaries of the co_await expression (see list_cookies).
    auto accepting = accept_loop(acceptor, callbacks);
    auto arrival = callbacks.code();
    auto deadline = sleep(limits.callback_wait);
    auto outcome = co_await (std::move(accepting) || std::move(arrival) || std::move(deadline));
    if (outcome.index() == 0) code = std::unexpected(std::get<0>(outcome).error());
    if (outcome.index() == 1) code = std::move(std::get<1>(outcome));
  } catch (...) {
    aborted = std::current_exception();
  }
  // Even when aborted: the connections close and their coroutines end before
  // this frame (which they use) goes.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await callbacks.close_all();
  co_await asio::this_coro::throw_if_cancelled(true);
  if (aborted) std::rethrow_exception(aborted);
  co_return code;
}

asio::awaitable<base::Result<void>> sign_in(std::shared_ptr<Cloud> cloud, std::string label,
                                            std::string login_url, SignInLimits limits) {
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (auto bound = co_await bind_loopback(acceptor); !bound) co_return bound;
  asio::error_code error;
  const uint16_t port = acceptor.local_endpoint(error).port();
  if (error) co_return base::fail(error.message());

  const std::string state = secret();
  const std::string verifier = secret();
  auto login = base::Url::parse(login_url);
  if (!login) co_return std::unexpected(login.error());
  const base::Url address = sign_in_url(*login, port, state, challenge_of(verifier));
  if (auto opened = browser::open(address.href()); !opened) co_return opened;

  const std::string base_address = "http://127.0.0.1:" + std::to_string(port);
  auto code = co_await wait_for_callback(acceptor, base_address, state, cloud->origin, limits);
  // Nothing more is read: connections still queued are refused, not left waiting.
  acceptor.close(error);
  if (!code) co_return std::unexpected(code.error());
  co_return co_await deliver(*cloud, label, *code, verifier, limits);
}

std::shared_ptr<SignInTask> start_sign_in(std::shared_ptr<Cloud> cloud, std::string login_url,
                                          std::string label, SignInLimits limits) {
  auto task = std::make_shared<Task>(asio::make_strand(cloud->app->runtime()));
  auto report = [task](std::exception_ptr failure, base::Result<void> result) {
    if (task->aborted()) return;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        base::report("cloud_sign_in_failed", e.what());
      } catch (...) {
        base::report("cloud_sign_in_failed", "unknown error");
      }
      return;
    }
    if (!result) base::report("cloud_sign_in_failed", result.error());
  };
  asio::co_spawn(task->strand(), sign_in(std::move(cloud), std::move(label), std::move(login_url), limits),
                 asio::bind_cancellation_slot(task->slot(), std::move(report)));
  return task;
}

}  // namespace cloud::window
