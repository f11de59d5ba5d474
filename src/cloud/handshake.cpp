#include "cloud/handshake.h"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "cloud/utf8.h"

namespace cloud {
namespace {

constexpr std::string_view kCallbackPrefix = "/callback?";

// The code point starting at `i` of well-formed UTF-8 text, and its length.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  const char32_t lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F), 2};
  if (lead < 0xF0) return {((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F), 3};
  return {((lead & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
              (byte(i + 3) & 0x3F),
          4};
}

// Unicode White_Space, the characters a text trim removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims white space from both ends of well-formed UTF-8 text.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    auto [c, length] = code_point_at(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, length] = code_point_at(text, start);
    if (!is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A header line naming exactly this host: "Host" in any case, the colon right
// after it, the value equal once white space is trimmed.
bool names_host(std::string_view line, std::string_view host_and_port) {
  if (line.find(':') != 4) return false;
  if (!base::equals_ignoring_ascii_case(line.substr(0, 4), "host")) return false;
  return trim(line.substr(5)) == host_and_port;
}

std::string host_and_port(const base::Url& url) {
  std::string text = url.host();
  if (auto port = url.port()) text += ":" + std::to_string(*port);
  return text;
}

std::vector<std::string> values_named(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : pairs) {
    if (key == name) values.push_back(value);
  }
  return values;
}

bool is_desktop_parameter(std::string_view name) {
  return name == "desktop" || name == "desktop_state" || name == "desktop_challenge";
}

}  // namespace

base::Url sign_in_url(const base::Url& login, uint16_t port, std::string_view state,
                      std::string_view challenge) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& pair : login.query_pairs()) {
    if (!is_desktop_parameter(pair.first)) pairs.push_back(std::move(pair));
  }
  pairs.emplace_back("desktop", std::to_string(port));
  pairs.emplace_back("desktop_state", std::string(state));
  pairs.emplace_back("desktop_challenge", std::string(challenge));
  base::Url url = login;
  url.set_query_pairs(pairs);
  return url;
}

std::string challenge_of(std::string_view verifier) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base::base64url_encode(digest);
}

base::Result<std::string> parse_callback(std::string_view request, std::string_view base_address,
                                         std::string_view expected_state) {
  if (auto bad = first_invalid_utf8(request)) {
    return base::fail("invalid utf-8 sequence from index " + std::to_string(*bad));
  }

  // The split always yields a first piece, so an empty request simply has an
  // empty request line and fails as a bad method below.
  const std::vector<std::string_view> lines = split(request, "\r\n");
  const std::vector<std::string_view> words = split(lines.front(), " ");
  if (words.size() != 3 || words[0] != "GET" || words[2] != "HTTP/1.1") {
    return base::fail("callback_method_invalid");
  }
  const std::string_view target = words[1];

  auto base = base::Url::parse(base_address);
  if (!base) return std::unexpected(base.error());

  // Any Host line naming another value is skipped, so a wrong one followed by
  // the right one still passes; the body is searched too, as it is no header.
  const std::string own_host = host_and_port(*base);
  bool host_found = false;
  for (size_t i = 1; i < lines.size() && !host_found; ++i) host_found = names_host(lines[i], own_host);
  if (!host_found) return base::fail("callback_host_invalid");

  if (!target.starts_with(kCallbackPrefix)) return base::fail("callback_path_invalid");

  auto resolved = base::Url::parse(target, *base);
  if (!resolved) return std::unexpected(resolved.error());
  const auto pairs = resolved->query_pairs();

  const auto states = values_named(pairs, "state");
  if (states.size() != 1 || states.front() != expected_state) return base::fail("callback_binding_invalid");
  const auto codes = values_named(pairs, "code");
  if (codes.size() != 1) return base::fail("callback_binding_invalid");
  if (!values_named(pairs, "error").empty()) return base::fail("callback_binding_invalid");
  if (codes.front().empty()) return base::fail("callback_code_missing");
  return codes.front();
}

}  // namespace cloud
