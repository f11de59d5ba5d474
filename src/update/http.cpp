// What the HTTP seam shares across platforms: reading the response. The
// request itself is platform code (http_linux.cpp).
#include "update/http.h"

#include "base/ascii.h"

namespace update {

// Scans in stored order and returns a copy of the first match, so when a name occurs twice the
// later value is not seen. A header that is present but empty gives an empty string, which differs
// from the nullopt of an absent one.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  // Only one sign is dropped: "+42" reads as 42, "++42" fails on its second sign in the loop, and
  // a lone "+" is caught by the empty check below.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t number = 0;
  for (char c : value) {
    // One foreign character rejects the whole value, so "-1", " 42" and "42, 42" give nullopt
    // rather than a partial number.
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With number at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while for 6 the
    // bound drops to 1844674407370955160 and the value is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::string status_text(long status) {
  struct Reason {
    long code;
    const char* phrase;
  };
  // The search is linear, so the order of entries is free, but a code listed twice would only ever
  // show its first phrase.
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
  // The number is kept even without a phrase: 299 gives "299 <unknown status code>".
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace update
