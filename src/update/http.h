// One blocking HTTP GET over libcurl, for the update feed and the package.
// Thread rules: any thread; every call uses its own curl handle. A call may
// block for the whole time-out, so never make one on the async runtime's
// worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
  // second, however slow the server), failing with curl's own message.
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // of the final response, names as sent
  ByteBuffer body;
  // Set when the transfer failed after the status line arrived (a time-out or
  // a broken connection in the middle of the body).
  std::optional<base::Error> body_error;

  std::optional<std::string> header(std::string_view name) const;
};

// Told of each chunk of the body: its size and the announced total, if any.
using ChunkHook = std::function<void(size_t chunk, std::optional<uint64_t> total)>;

// Sets up curl (and the TLS library under it) for the whole process. Call it
// on the main thread before any request; later calls do nothing.
void init_http();

// GETs `url` with an "Accept" of `accept` unless the extra headers hold one.
// Fails with the client's message when no response arrived (connection, TLS,
// time-out).
base::Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options,
                                    std::string_view accept, const ChunkHook& on_chunk = {});

// "404 Not Found"; unknown codes get "<unknown status code>" as their phrase.
std::string status_text(long status);

// A "Content-Length" value: decimal digits with an optional leading "+".
std::optional<uint64_t> parse_content_length(std::string_view value);

}  // namespace update
