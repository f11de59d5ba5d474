// The update module's HTTP GET on Linux, over libsoup 3: the web engine has
// already loaded it, with GnuTLS behind GIO, so the update task adds no second
// HTTP or TLS stack to the process. Proxies are those of the desktop (GIO's
// proxy resolver), as for the web view.
#include <libsoup/soup.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "update/http.h"

namespace update {
namespace {

constexpr int kMaxRedirects = 10;
// Bigger reads than GIO's usual 8 KiB: fewer calls for a large package.
constexpr size_t kReadSize = 512 * 1024;

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct UriUnref {
  void operator()(GUri* uri) const {
    if (uri != nullptr) g_uri_unref(uri);
  }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

// Cancels the request when its time is up or a stop is requested, and
// remembers which of the two it was.
class Deadline {
 public:
  Deadline(std::chrono::milliseconds timeout, std::stop_token stop)
      : cancellable_(g_cancellable_new()),
        on_stop_(stop, [this] { cancel(Cause::stopped); }),
        watchdog_([this, until = std::chrono::steady_clock::now() + timeout] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_until(lock, until, [this] { return finished_; })) {
            lock.unlock();
            cancel(Cause::timed_out);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    watchdog_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // The message of a failed step: the cause of a cancellation, else the
  // client's own message under the kind of failure it was.
  std::string message(const GError* error) const {
    if (g_cancellable_is_cancelled(cancellable_.get())) {
      return cause_.load() == Cause::stopped ? "Operation was aborted: the program is ending"
                                             : "Timeout was reached";
    }
    const std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error == nullptr) return text;
    if (error->domain == G_TLS_ERROR) return "SSL peer certificate was not OK: " + text;
    if (error->domain == G_RESOLVER_ERROR) return "Couldn't resolve host name: " + text;
    if (error->domain == G_IO_ERROR &&
        (error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_HOST_UNREACHABLE ||
         error->code == G_IO_ERROR_NETWORK_UNREACHABLE)) {
      return "Couldn't connect to server: " + text;
    }
    return text;
  }

 private:
  enum class Cause { none, stopped, timed_out };
  void cancel(Cause cause) {
    Cause none = Cause::none;
    cause_.compare_exchange_strong(none, cause);
    g_cancellable_cancel(cancellable_.get());
  }

  Ref<GCancellable> cancellable_;
  std::atomic<Cause> cause_{Cause::none};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::stop_callback<std::function<void()>> on_stop_;
  std::thread watchdog_;
};

// Dev builds trust one certificate for the local cloud host: the peer's
// certificate is taken only when it is that very certificate and the one
// fault found is that no known authority signed it (the host name and the
// dates still have to be right).
gboolean accept_pinned(SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags errors, gpointer pinned) {
  return errors == G_TLS_CERTIFICATE_UNKNOWN_CA &&
         g_tls_certificate_is_same(peer, static_cast<GTlsCertificate*>(pinned));
}

bool is_redirect(guint status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` read against `base`; https only.
base::Result<std::string> redirect_target(const std::string& base, const char* location) {
  if (location == nullptr) return base::fail("Redirect without a location");
  GError* raw = nullptr;
  char* resolved = g_uri_resolve_relative(base.c_str(), location, G_URI_FLAGS_NONE, &raw);
  ErrorPtr error(raw);
  if (resolved == nullptr) return base::fail(std::string("Redirect to an invalid address: ") + location);
  std::string target(resolved);
  g_free(resolved);
  UriPtr uri(g_uri_parse(target.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri || g_ascii_strcasecmp(g_uri_get_scheme(uri.get()), "https") != 0) {
    return base::fail("Redirect to a non-https address refused: " + target);
  }
  return target;
}

}  // namespace

void init_http() {
  // libsoup and GIO need no process-wide set-up.
}

base::Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options,
                                    std::string_view accept, const ChunkHook& on_chunk) {
  UriPtr parsed(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
  const char* scheme = parsed ? g_uri_get_scheme(parsed.get()) : nullptr;
  if (scheme == nullptr ||
      (g_ascii_strcasecmp(scheme, "https") != 0 && g_ascii_strcasecmp(scheme, "http") != 0)) {
    return base::fail("Unsupported protocol: " + url);
  }

  Ref<GTlsCertificate> pinned;
  if (!options.pinned_cert_pem.empty()) {
    GError* raw = nullptr;
    pinned.reset(g_tls_certificate_new_from_pem(options.pinned_cert_pem.data(),
                                                static_cast<gssize>(options.pinned_cert_pem.size()), &raw));
    ErrorPtr error(raw);
    if (!pinned) return base::fail("pinned_certificate_invalid");
  }

  // A session of its own per request, made on this thread: libsoup's
  // blocking calls run on the thread that made the session. No idle or
  // per-read time-out of its own: the whole request has one deadline.
  Ref<SoupSession> session(soup_session_new_with_options("user-agent", options.user_agent.c_str(), "timeout",
                                                         0u, "idle-timeout", 0u, nullptr));
  // The bytes as sent: a package must reach the signature check untouched.
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);

  Deadline deadline(options.timeout, options.stop);
  std::string current = url;
  Ref<SoupMessage> message;
  Ref<GInputStream> body;
  for (int redirects = 0;; ++redirects) {
    message.reset(soup_message_new(SOUP_METHOD_GET, current.c_str()));
    if (!message) return base::fail("URL rejected: " + current);
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* request = soup_message_get_request_headers(message.get());
    bool has_accept = false;
    for (const auto& [name, value] : options.extra_headers) {
      has_accept = has_accept || g_ascii_strcasecmp(name.c_str(), "Accept") == 0;
      soup_message_headers_append(request, name.c_str(), value.c_str());
    }
    if (!has_accept) soup_message_headers_replace(request, "Accept", std::string(accept).c_str());
    if (pinned)
      g_signal_connect(message.get(), "accept-certificate", G_CALLBACK(accept_pinned), pinned.get());

    GError* raw = nullptr;
    body.reset(soup_session_send(session.get(), message.get(), deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (!body) return base::fail(deadline.message(error.get()));

    const guint status = soup_message_get_status(message.get());
    if (!is_redirect(status)) break;
    if (redirects == kMaxRedirects) return base::fail("Maximum (10) redirects followed");
    auto target = redirect_target(
        current, soup_message_headers_get_one(soup_message_get_response_headers(message.get()), "Location"));
    if (!target) return std::unexpected(target.error());
    g_input_stream_close(body.get(), nullptr, nullptr);
    current = std::move(*target);
  }

  HttpResponse response;
  response.status = soup_message_get_status(message.get());
  soup_message_headers_foreach(
      soup_message_get_response_headers(message.get()),
      +[](const char* name, const char* value, gpointer out) {
        static_cast<Headers*>(out)->emplace_back(name, value);
      },
      &response.headers);

  // A refusal is known from its status line: its body, which a hostile or
  // broken host may never end, is not read.
  if (response.status < 200 || response.status > 299) {
    g_input_stream_close(body.get(), nullptr, nullptr);
    return response;
  }
  std::optional<uint64_t> total;
  if (auto value = response.header("Content-Length")) total = parse_content_length(*value);
  auto too_large = [&] {
    response.too_large = true;
    response.body_error = base::Error("larger than " + std::to_string(*options.max_body) + " bytes");
  };
  // An announced size over the limit is refused before a byte of the body is read.
  if (options.max_body && total && *total > *options.max_body) {
    too_large();
    g_input_stream_close(body.get(), nullptr, nullptr);
    return response;
  }
  auto chunk = std::make_unique<std::array<char, kReadSize>>();
  uint64_t received = 0;
  for (;;) {
    GError* raw = nullptr;
    const gssize read =
        g_input_stream_read(body.get(), chunk->data(), chunk->size(), deadline.cancellable(), &raw);
    ErrorPtr error(raw);
    if (read < 0) {
      response.body_error = base::Error(deadline.message(error.get()));
      break;
    }
    if (read == 0) break;
    received += static_cast<uint64_t>(read);
    if (options.max_body && received > *options.max_body) {
      too_large();
      break;
    }
    if (options.body_sink) {
      auto taken =
          options.body_sink({reinterpret_cast<const uint8_t*>(chunk->data()), static_cast<size_t>(read)});
      if (!taken) {
        response.body_error = taken.error();
        break;
      }
    } else if (!response.body.append(chunk->data(), static_cast<size_t>(read))) {
      // The buffer grows as chunks arrive; "Content-Length" is not trusted
      // for sizing it.
      response.body_error = base::Error("Failure writing output to destination");
      break;
    }
    if (on_chunk) on_chunk(static_cast<size_t>(read), total);
  }
  g_input_stream_close(body.get(), nullptr, nullptr);
  return response;
}

}  // namespace update
