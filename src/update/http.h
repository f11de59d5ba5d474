// One blocking HTTP GET, for the update feed and the package. The request is
// platform code: libsoup 3 on Linux (http_linux.cpp), which the web engine
// has already loaded, so the update task brings no second HTTP or TLS stack.
// Thread rules: any thread; every call uses its own client session. A call
// may block for the whole time-out, so never make one on the async runtime's
// worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "update/buffer.h"

namespace update {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  std::string user_agent;
  // Covers connecting, the request and the whole response body.
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  // Sent with every request.
  Headers extra_headers;
  // PEM of the one certificate to trust instead of the system's store; empty
  // for the system's store. Verification of certificate and host name is on
  // either way.
  std::string pinned_cert_pem;
  // A request in flight ends soon after a stop is requested (within about a
  // second, however slow the server), failing with "Operation was aborted".
  std::stop_token stop;
  // When set, a response whose "Content-Length" announces more than this
  // many bytes ends before any of its body is read, and a body that grows
  // past it ends the transfer at once (too_large and body_error set, the body
  // holding what had arrived by then).
  std::optional<uint64_t> max_body;
  // When set, the body goes here chunk by chunk as it arrives instead of
  // into the response's buffer; an error it returns ends the transfer
  // (body_error set to it).
  std::function<base::Result<void>(std::span<const uint8_t>)> body_sink;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // of the final response, names as sent
  ByteBuffer body;
  // Set when the transfer failed after the status line arrived (a time-out or
  // a broken connection in the middle of the body).
  std::optional<base::Error> body_error;
  // The body was, or was announced to be, larger than max_body.
  bool too_large = false;

  std::optional<std::string> header(std::string_view name) const;
};

// Told of each chunk of the body: its size and the announced total, if any.
using ChunkHook = std::function<void(size_t chunk, std::optional<uint64_t> total)>;

// Sets up the HTTP client for the whole process, if the platform's needs it.
// Call it on the main thread before any request; later calls do nothing.
void init_http();

// GETs `url` (http or https; redirects are followed to https only, at most
// 10) with an "Accept" of `accept` unless the extra headers hold one. A final
// status outside 200-299 returns as soon as the status line and headers have
// arrived, with an empty body: that body is never read.
// Certificates and host names are always verified. Fails with the client's
// message, under the kind of failure ("Couldn't connect to server: ", "SSL
// peer certificate was not OK: ", "Timeout was reached", "Operation was
// aborted: ..."), when no response arrived.
base::Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options,
                                    std::string_view accept, const ChunkHook& on_chunk = {});

// "404 Not Found"; unknown codes get "<unknown status code>" as their phrase.
std::string status_text(long status);

// A "Content-Length" value: decimal digits with an optional leading "+".
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace update
