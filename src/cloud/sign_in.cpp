#include "cloud/sign_in.h"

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

// Reads one byte at a time so nothing past the end of the headers is taken,
// until CR LF CR LF, the size cap, or the end of the stream. False when a
// read failed.
asio::awaitable<bool> read_request(tcp::socket& socket, std::string& request) {
  char byte = 0;
  while (request.size() <= kMaxRequestBytes && !request.ends_with("\r\n\r\n")) {
    auto [error, count] = co_await socket.async_read_some(asio::buffer(&byte, 1), as_tuple);
    if (error == asio::error::eof) co_return true;
    if (error) co_return false;
    if (count == 1) request.push_back(byte);
  }
  co_return true;
}

// The code of a valid callback on `socket`, or nullopt for anything else.
asio::awaitable<std::optional<std::string>> read_callback(tcp::socket& socket,
                                                          const std::string& base_address,
                                                          const std::string& state,
                                                          Clock::duration read_limit) {
  std::string request;
  auto outcome = co_await (read_request(socket, request) || sleep(read_limit));
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
  auto code = parse_callback(request, base_address, state);
  if (!code) co_return std::nullopt;
  co_return std::move(*code);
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

asio::awaitable<base::Result<std::string>> accept_loop(tcp::acceptor& acceptor,
                                                       const std::string& base_address,
                                                       const std::string& state, const std::string& origin,
                                                       Clock::duration read_limit) {
  const std::string redirect = redirect_to(origin);
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(as_tuple);
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error) co_return base::fail(error.message());
    if (!is_loopback_peer(socket)) {
      close(socket);
      continue;
    }
    auto code = co_await read_callback(socket, base_address, state, read_limit);
    const std::string_view answer = code ? std::string_view(redirect) : kBadRequest;
    // The browser may already have gone; its answer is a courtesy.
    co_await asio::async_write(socket, asio::buffer(answer), as_tuple);
    close(socket);
    if (code) co_return std::move(*code);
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

// The window's cookies for `url`, answered on the main thread and handed back
// to this coroutine's executor.
asio::awaitable<base::Result<std::vector<shell::Cookie>>> list_cookies(const shell::Window& window,
                                                                       const std::string& url) {
  using Answer = base::Result<std::vector<shell::Cookie>>;
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&window, &url, executor](auto handler) {
    auto pending = std::make_shared<decltype(handler)>(std::move(handler));
    auto work = asio::make_work_guard(executor);
    window.cookies(url, [pending, work](Answer answer) mutable {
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

bool holds_verifier(const std::vector<shell::Cookie>& cookies, const std::string& verifier) {
  for (const auto& cookie : cookies) {
    if (cookie.name == kSignInCookie && cookie.value == verifier) return true;
  }
  return false;
}

// Waits until the store lists the cookie, so the app-signin page is loaded
// with it; the cookie write itself only queued a request.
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
  if (auto set = window->set_cookie(cookie); !set) co_return set;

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
  auto outcome = co_await (accept_loop(acceptor, base_address, state, origin, limits.read_limit) ||
                           sleep(limits.callback_wait));
  if (outcome.index() == 1) co_return base::fail("cloud_sign_in_expired");
  co_return std::move(std::get<0>(outcome));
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
