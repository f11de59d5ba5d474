/*
 * A cookie is sent only when scheme, domain and path all pass, tested in that order, so other
 * schemes are refused before any matching.
 */
#include "shell/cookie_rules.h"

#include <string>

#include "base/ascii.h"

namespace shell {
namespace {

// The URL parser writes IPv6 hosts in brackets and IPv4 hosts as four decimal numbers.
bool is_ip_address(std::string_view host) {
  if (host.starts_with('[')) return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool domain_matches(std::string_view stored, const std::string& host) {
  const bool host_only = !stored.starts_with('.');
  const std::string domain = base::ascii_lower(host_only ? stored : stored.substr(1));
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The suffix alone is not enough: for ".example.com", the host "badexample.com" ends with the
  // domain but has 'd' before it, not a dot. The size test keeps that index from wrapping below
  // zero.
  return !host_only && !is_ip_address(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view cookie_path, std::string_view request_path) {
  if (cookie_path.empty() || !cookie_path.starts_with('/')) cookie_path = "/";
  if (request_path.empty() || !request_path.starts_with('/')) request_path = "/";
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // Cookie path "/docs" covers "/docs/a" but not "/docsearch". The index is in range, as equal
  // paths have already returned.
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

}  // namespace

bool cookie_sent_to(std::string_view domain, std::string_view path, bool secure, const base::Url& url) {
  const std::string scheme = url.scheme();
  if (scheme != "https" && scheme != "http") return false;
  if (secure && scheme != "https") return false;
  return domain_matches(domain, url.host()) && path_matches(path, url.path());
}

}  // namespace shell
