// URLs with WHATWG URL semantics, as WebKit and the cloud's pages speak them.
//
// Url::parse takes an absolute URL; Url::parse(text, base) resolves a
// reference against a base. Special schemes (http, https, ws, wss, ftp, file)
// get host parsing (IDNA to ASCII, IPv4/IPv6 forms, lower case) and the
// default port dropped; others keep an opaque path ("mailto:", "data:",
// "about:", "blob:"). Thread rules: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

class Url {
 public:
  // Fails with a short description of what is invalid.
  static Result<Url> parse(std::string_view text);
  static Result<Url> parse(std::string_view text, const Url& base);

  // The whole URL, serialised ("https://example.com/a?b#c").
  const std::string& href() const { return href_; }
  // Scheme without the colon, lower case ("https").
  std::string scheme() const;
  // Host as serialised ("example.com", "xn--bcher-kva.example", "[::1]", ""); empty when none.
  std::string host() const;
  // The port when one is given and it is not the scheme's default.
  std::optional<uint16_t> port() const;
  // Path as serialised ("/a/b"; opaque paths as they are: "user@example.com" for mailto).
  std::string path() const;
  // Query without the "?"; nullopt when there is none (distinct from an empty query "?").
  std::optional<std::string> query() const;
  // Fragment without the "#"; nullopt when there is none.
  std::optional<std::string> fragment() const;
  std::string username() const;
  std::string password() const;

  // ASCII serialisation of the origin: "https://example.com", "http://host:8080";
  // a blob: URL takes its inner URL's origin (when that is http or https); every
  // opaque origin serialises as "null".
  std::string origin() const;

  // The query's name/value pairs, read as application/x-www-form-urlencoded.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // Replaces the query with the form-urlencoded serialisation of `pairs`
  // (no query at all when `pairs` is empty).
  void set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class UrlParser;
  // The URL record the parser fills; href_ is its serialisation, kept in step.
  struct Record {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;         // serialised; nullopt when the URL has no host
    std::optional<uint16_t> port;            // nullopt when none or the scheme's default
    std::vector<std::string> path;           // segments of a hierarchical path
    std::optional<std::string> opaque_path;  // set instead of `path` for "mailto:x" and the like
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  void serialise();

  std::string href_;
  Record record_;
};

// application/x-www-form-urlencoded reading: '+' as space, percent-decoding,
// pairs split on '&', name and value on the first '='. Invalid UTF-8 after
// decoding is replaced with U+FFFD, as the URL standard's form parser does.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);
// application/x-www-form-urlencoded writing: the form-urlencoded
// percent-encode set, space as '+'.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace base
