/*
 * Runs one blocking GET through libcurl and turns its outcome into an HttpResponse or an error.
 * http_get() sets up a fresh handle, and curl_easy_perform() then calls back on the same thread:
 * on_header() gathers the headers, on_body() the bytes, and on_progress() ends the transfer once a
 * stop is requested. The three share one Transfer on http_get()'s stack, so no request leaves
 * state behind for the next. The process-wide curl set-up in init_http() has to come before the
 * first request.
 */
#include "update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace update {
namespace {

// The four-iterator std::equal also compares lengths, so "Accept" does not match
// "Accept-Language". The casts are needed because std::tolower is undefined for negative char
// values.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The result is a view into the caller's characters, so copy it before they go. Line ends are cut
// only at the back, since curl hands over each header line with its CR LF still on.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Bigger reads than the default 16 KiB: fewer callbacks for a large package.
constexpr long kReceiveBuffer = 512 * 1024;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks fill in while the transfer runs.
struct Transfer {
  HttpResponse response;
  // Borrowed from http_get()'s caller, which is blocked for as long as the callbacks can run.
  const ChunkHook* on_chunk = nullptr;
  std::stop_token stop;
  std::optional<uint64_t> total;
  // Needed beside `total`, because an empty `total` may also mean the header was looked up and was
  // absent or unreadable.
  bool total_read = false;
};

// Called by curl every second or sooner, also while nothing arrives: a
// non-zero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each response of a redirect chain starts with its status line; keep only
  // the headers of the last one.
  if (line.starts_with("HTTP/")) {
    // With a 302 followed by a 200, the 200's status line drops the 302's headers, so its
    // "Location" or "Content-Length" is not taken for the final response's.
    transfer->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  }
  // Curl takes any other count as a failure and ends the transfer, so skipped lines are reported
  // as handled too.
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // The buffer grows as chunks arrive; "Content-Length" is not trusted for
  // sizing it. Out of memory ends the transfer (curl reports a write error).
  if (!transfer->response.body.append(data, length)) return 0;
  if (transfer->on_chunk && *transfer->on_chunk) {
    if (!transfer->total_read) {
      // Looked up at the first chunk, when the final response's headers are complete; later chunks
      // reuse the parsed value.
      if (auto value = transfer->response.header("Content-Length"))
        transfer->total = parse_content_length(*value);
      transfer->total_read = true;
    }
    (*transfer->on_chunk)(length, transfer->total);
  }
  return length;
}

std::string curl_message(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  // The detail buffer starts zeroed, so an empty string means curl had nothing to add to its
  // general text.
  if (detail[0] != '\0') message += std::string(": ") + detail;
  return message;
}

}  // namespace

// Returns a copy of the first match in the order received; a header sent twice yields its first
// value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Empty text, a lone "+", inner spaces and any other non-digit give no value, as does a number too
// big for 64 bits.
std::optional<uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. After
    // 1844674407370955161, a 5 passes and gives UINT64_MAX exactly, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

void init_http() {
  // A function-local static is initialised once, even with several threads calling, which makes
  // later calls harmless.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

base::Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options,
                                    std::string_view accept, const ChunkHook& on_chunk) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::fail("update_http_unavailable");
  CURL* h = curl.get();

  bool has_accept = false;
  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : options.extra_headers) {
    // An "Accept" from the caller, in whatever case, suppresses the default below, so the two are
    // never both sent.
    has_accept = has_accept || iequals(name, "Accept");
    raw_list = curl_slist_append(raw_list, (name + ": " + value).c_str());
  }
  if (!has_accept) raw_list = curl_slist_append(raw_list, ("Accept: " + std::string(accept)).c_str());
  // Curl keeps only a pointer to this list, so it must outlive curl_easy_perform(). The strings in
  // it are curl's own copies.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);

  Transfer transfer;
  transfer.on_chunk = &on_chunk;
  transfer.stop = options.stop;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_blob pinned{};
  pinned.data = const_cast<char*>(options.pinned_cert_pem.data());
  pinned.len = options.pinned_cert_pem.size();
  // Curl copies the PEM bytes when the option is set; the const_cast above only satisfies the
  // field's type.
  pinned.flags = CURL_BLOB_COPY;

  // Every setting below is fixed: certificates and host names are always
  // verified, and a redirect may only go to https.
  const bool ok =
      curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      (options.pinned_cert_pem.empty() || curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &pinned) == CURLE_OK) &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  // The chain stops at the first option curl refuses, so no request goes out with only part of the
  // settings, such as without host name checks.
  if (!ok) return base::fail("update_http_setup_failed");

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Status 0 means no response arrived, so a refused connection becomes an error. A time-out
  // halfway through a 200's body instead returns status 200, the bytes so far and body_error,
  // which callers must check before using the body.
  if (code != CURLE_OK && status == 0) return base::fail(curl_message(code, error_buffer));
  transfer.response.status = status;
  if (code != CURLE_OK) transfer.response.body_error = base::Error(curl_message(code, error_buffer));
  // The response is a member of a local, so without std::move it would be copied, body included.
  return std::move(transfer.response);
}

std::string status_text(long status) {
  struct Reason {
    long code;
    const char* phrase;
  };
  static constexpr Reason kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& reason : kReasons) {
    if (reason.code == status) return std::to_string(status) + " " + reason.phrase;
  }
  // A code outside the table keeps its number: 599 gives "599 <unknown status code>".
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace update
