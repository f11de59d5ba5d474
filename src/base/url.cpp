// Our own WHATWG URL parser, not Boost.URL.
//
// Boost.URL follows RFC 3986, while WebKit and the cloud's pages follow the
// WHATWG URL Standard, and the two disagree exactly where it hurts: RFC 3986
// has no special-scheme host rules, treats a backslash as an ordinary
// character instead of a slash, knows no IDNA mapping, no IPv4 number forms
// ("0x7f.1"), and percent-encodes with different sets. The program decides
// "is this address on the cloud origin?" by comparing origins, which is a
// security decision, so our reading of a URL must be the one the web view
// acts on. This file is the Standard's basic URL parser, host parser and
// serialisers, written down state by state.
//
// Internationalised hosts go through ICU's UTS #46 implementation with the
// options the Standard prescribes; it is the same library and Unicode data
// WebKit uses on this system, so both map a host alike.

#include "base/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "base/ascii.h"

namespace base {
namespace {

// Lies outside 0..255, so it can't equal an input byte once that byte is widened through unsigned
// char. The character tests below take int for the same reason, and all of them reject it.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(int c) {
  return is_alpha(c) || is_digit(c);
}
// Needs a character that passed is_hex. Setting bit 0x20 folds upper to lower case: 'F' is 0x46,
// becomes 0x66 ('f'), and 'f' - 'a' + 10 gives 15.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// ---------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kComponent, kForm };

// Works on UTF-8 bytes: every byte of a non-ASCII code point is >= 0x80 and
// every set contains all non-ASCII code points, so byte-wise encoding is the
// same as encoding each code point's UTF-8 bytes.
bool in_encode_set(unsigned char b, EncodeSet set) {
  // Controls, DEL and every byte of a multi-byte character are encoded in all sets, so the switch
  // only has to tell printable ASCII apart.
  if (b < 0x20 || b > 0x7E) return true;
  // Apart from the fragment set, the larger sets call the smaller ones, so a character added to
  // kQuery also reaches path, userinfo, component and form. '%' first appears in kComponent; the
  // earlier sets leave it alone, which keeps escapes already in a URL from being encoded twice.
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      // '#' is absent here, so a second '#' inside a fragment stays literal, whereas the query set
      // encodes it because there it would start the fragment.
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::kQuery:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::kSpecialQuery:
      return in_encode_set(b, EncodeSet::kQuery) || b == '\'';
    case EncodeSet::kPath:
      return in_encode_set(b, EncodeSet::kQuery) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    case EncodeSet::kUserinfo:
      return in_encode_set(b, EncodeSet::kPath) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
    case EncodeSet::kComponent:
      return in_encode_set(b, EncodeSet::kUserinfo) || (b >= '$' && b <= '&') || b == '+' || b == ',';
    case EncodeSet::kForm:
      // What stays literal in a form is letters, digits and the four characters '*', '-', '.' and
      // '_'.
      return in_encode_set(b, EncodeSet::kComponent) || b == '!' || (b >= '\'' && b <= ')') || b == '~';
  }
  return true;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Goes through unsigned char so that bytes from 0x80 up don't turn negative, which would break
  // the comparisons and the kHex index. For example 0xE9 is written as "%E9".
  const auto b = static_cast<unsigned char>(c);
  if (!in_encode_set(b, set)) {
    out.push_back(c);
    return;
  }
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) append_encoded(out, c, set);
  return out;
}

// A '%' without two hex digits after it is copied as it stands, so decoding can't fail: "%4" and
// "%zz" come out unchanged. The result may hold any byte, including NUL and ill-formed UTF-8, so
// callers check or repair it afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      // Skips only the two digits, and the decoded byte is not looked at again: "%2541" gives
      // "%41", not "A".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// UTF-8

// The UTF-8 sequence at s[i]: its length and whether it is well formed. An
// ill-formed one spans its lead byte and the continuation bytes that were
// still acceptable, so it stands for one U+FFFD, as the Encoding Standard's
// decoder counts it.
struct Utf8Sequence {
  size_t length;
  bool valid;
};

// Needs i < s.size(). The returned length is at least 1 even for bad input, so loops that advance
// by it come to an end.
Utf8Sequence utf8_sequence_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true};
  size_t need = 0;
  // The narrowed range applies to the second byte only. It shuts out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4); the loop resets it to 0x80..0xBF after that
  // byte.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    // Stray continuation bytes, the lead bytes C0 and C1, which could only start overlong forms,
    // and F5 to FF.
    return {1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not counted, so it is read again as a possible lead byte. E2 82 41
    // yields length 2, hence one U+FFFD followed by 'A'.
    if (b < lower || b > upper) return {k, false};
    lower = 0x80;
    upper = 0xBF;
  }
  return {need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

// Text reaches us as bytes; the Standard works on Unicode scalar values, so
// ill-formed sequences become U+FFFD first, as a browser's string would.
std::string to_scalar_values(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (seq.valid) {
      out.append(s, i, seq.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += seq.length;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the opaque-host check. '%' is refused because a domain has already been
// percent-decoded once, so one still present came from "%25" or from an incomplete escape.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, an empty one for empty input, so callers may use back() without a
// check. The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// An IPv4 part: decimal, octal with a leading "0", or hex with "0x". Values
// beyond 32 bits are clamped, since any of them fails the range checks.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The size checks keep a lone "0" decimal. "0x" passes, is left empty once the prefix is
  // removed, and counts as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Far above the largest limit in parse_ipv4 (2^32), yet small enough that 2^40 * 16 + 15 fits in
  // 64 bits, so digit strings of any length can't wrap round to a small value.
  constexpr uint64_t kClamp = uint64_t{1} << 40;
  uint64_t value = 0;
  for (char c : s) {
    int digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(kClamp, value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit));
  }
  return value;
}

// A host whose last label is a number is an IPv4 address or nothing: this is
// what keeps "0x7f.1" from being taken as a domain name.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric. An empty host gives a
  // single empty part and is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts and returns dotted decimal, so different spellings of one address
// become the same host string.
Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    // Also catches empty parts in the middle, as in "1..2".
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // The last part fills all the bytes the earlier ones leave over. With n parts it must be below
  // 256^(5-n): 2^32 for one part, 2^24 for two, 256 for four.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  // Part i goes into byte i counted from the top. For "127.1" the sum is 1 + (127 << 24), which
  // prints as 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::string serialise_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  size_t compress = 8;
  // Starting at 1 means a single zero piece is never shortened, and the strict comparison below
  // keeps the first of two equally long runs.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    // Jumps past the run just measured, or by one piece when there was none, so no run is counted
    // again from its middle.
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == compress) {
      // After an earlier piece the output already ends in ':', so one more completes the "::"; at
      // the start both are needed. Pieces 1,0,0,2,0,0,0,3 give "1:0:0:2::3", because the run of
      // three at index 4 beats the run of two at index 1.
      out += i == 0 ? "::" : ":";
      // Together with the loop's own increment this skips exactly the zeros that were compressed.
      i += best - 1;
      continue;
    }
    std::string piece;
    uint16_t v = address[i];
    // The do-while makes a zero piece print as "0". Leading zeros don't appear, because the loop
    // stops when no bits are left.
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Takes the text between the brackets. Pieces are stored from the left as they are read; if a "::"
// was seen, those after it are moved to the right end once the total is known.
Result<std::string> parse_ipv6(std::string_view s) {
  const auto bad = [] { return fail("invalid IPv6 address"); };
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // compress is the index of the first piece after the gap. The gap itself takes one slot, so
    // "::" can stand for as little as one zero piece.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      // Only one "::" is allowed, as two would leave the lengths of the gaps undecided.
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return bad();
      // The digits were read as hex, so step back and read them again as decimal. An IPv4 tail
      // needs two pieces, hence the limit of 6 on the index.
      p -= length;
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          const auto digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return bad();
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      // The inner loop only ends at the end of the text, so nothing can follow the IPv4 part.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon is an error. In "1::" the second colon is still there at this
      // point, and the next turn takes it as the gap.
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after the gap to the end, last one first, swapping zeros into their place.
    // "1::2" has compress 2 and piece 3, so one swap exchanges slots 2 and 7 and gives
    // 1:0:0:0:0:0:0:2.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return serialise_ipv6(address);
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 ToASCII with the URL Standard's options: CheckBidi, CheckJoiners,
// nontransitional processing, no STD3 rules. CheckHyphens and
// VerifyDnsLength are off, so those errors are ignored.
Result<std::string> uts46_to_ascii(const std::string& domain) {
  // The instance is immutable after creation and its methods are const, so
  // one shared instance serves every thread.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* handle =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? handle : nullptr);
  }();
  // If ICU could not create the instance, every non-ASCII domain is refused; none is passed on
  // unmapped.
  if (!idna) return fail("invalid international domain name");
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The first buffer is a guess meant to suffice. On overflow ICU reports the length it needs, and
  // the second attempt uses that plus room for the terminator.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(length) + 1, '\0');
      continue;
    }
    // ICU reports problems with the name in info.errors, not in status, so both must be checked. A
    // set bit outside kIgnored rejects the domain.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return fail("invalid international domain name");
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return fail("invalid international domain name");
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  std::string ascii;
  if (std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // An ASCII domain only needs lower-casing.
    ascii = ascii_lower(domain);
  } else {
    auto mapped = uts46_to_ascii(domain);
    if (!mapped) return mapped;
    ascii = std::move(*mapped);
  }
  // Mapping can delete characters, so a domain of nothing but soft hyphens ends up empty. ICU's
  // empty-label error is masked out above, which leaves this check to catch it.
  if (ascii.empty()) return fail("empty host");
  // Runs after the mapping, because mapping can produce ASCII characters that weren't in the
  // input: a full-width '/' becomes a plain one.
  if (std::ranges::any_of(ascii,
                          [](char c) { return is_forbidden_domain_byte(static_cast<unsigned char>(c)); })) {
    return fail("invalid domain character");
  }
  return ascii;
}

// Hosts of non-special schemes are neither decoded, lower-cased nor read as IPv4. Only controls
// and non-ASCII bytes are encoded, and an empty host is accepted.
Result<std::string> parse_opaque_host(std::string_view input) {
  if (std::ranges::any_of(input,
                          [](char c) { return is_forbidden_host_byte(static_cast<unsigned char>(c)); })) {
    return fail("invalid domain character");
  }
  return encode(input, EncodeSet::kC0Control);
}

// The order matters: brackets are handled for every scheme, and the numeric test comes last, on
// the decoded and mapped name, so escapes or full-width digits can't hide an IPv4 address.
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails on back(), since its last character is '['. That keeps the length passed to
    // substr from going below zero.
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  // Percent-encoded hosts are decoded before anything else looks at them, so
  // "%65xample.com" is example.com and "%2e" can end in a number.
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return fail("invalid international domain name");
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------
// Schemes and paths

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "file" has no default port and gives nullopt, as does any non-special scheme.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// '|' is accepted as an old spelling of ':' in input. The path state rewrites it to ':', so stored
// paths are tested with the normalized form.
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return is_drive_letter(s) && s[1] == ':';
}
// The pair must stand alone or be followed by a delimiter: "C|/x" qualifies, "C|x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// The path state doesn't decode "%2e", so the encoded spellings of a dot must be matched here.
// Otherwise "/a/%2e%2e/b" would keep a segment that climbs.
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

// Removes tab and newline anywhere and C0 controls and spaces at both ends:
// "java\nscript:" and " https://x" mean what they would in a browser.
std::string clean_input(std::string_view raw) {
  // Repairing the text first means the state machine only meets well-formed UTF-8 and can work
  // byte by byte.
  const std::string text = to_scalar_values(raw);
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The basic URL parser's state machine

class UrlParser {
 public:
  static Result<Url> run(std::string_view text, const Url* base_url);

 private:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };
  using Record = Url::Record;

  static void shorten_path(Record& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
  }
};

// Walks the cleaned input once, filling url as it goes, and serialises at the end. A null base
// means relative references are refused. No state reads base without a guard unless it was reached
// through one that checked it.
Result<Url> UrlParser::run(std::string_view text, const Url* base_url) {
  const std::string input = clean_input(text);
  const Record* base = base_url ? &base_url->record_ : nullptr;
  const auto n = static_cast<ptrdiff_t>(input.size());
  const auto at = [&](ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<size_t>(i)]) : kEof;
  };
  const auto rest_from = [&](ptrdiff_t i) {
    // The clamp keeps substr from throwing when the position is at or past the end.
    return std::string_view(input).substr(static_cast<size_t>(std::clamp<ptrdiff_t>(i, 0, n)));
  };

  Record url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  ptrdiff_t pointer = 0;

  // A state that does --pointer hands the same character to the next state. The end of input is
  // itself a turn with c == kEof, and the loop stops only when a state has handled it without
  // stepping back.
  for (;; ++pointer) {
    const int c = at(pointer);
    // Worked out afresh on each turn, before the state runs. A state that sets url.scheme itself
    // can't use it in that turn, which is why kRelative calls is_special again.
    const bool special = is_special(url.scheme);
    // The characters that end an authority, host or path segment.
    const bool ends_component = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --pointer;
        }
        break;

      case State::kScheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (is_special(url.scheme) && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (is_special(url.scheme)) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(pointer + 1) == '/') {
            state = State::kPathOrAuthority;
            ++pointer;
          } else {
            url.opaque_path = "";
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over as a relative reference.
          buffer.clear();
          state = State::kNoScheme;
          // The loop's increment brings this to 0. "foo/bar" is read as a scheme up to the '/',
          // then read again from its first character.
          pointer = -1;
        }
        break;

      case State::kNoScheme:
        // A base with an opaque path, such as a mailto: URL, has no segments to resolve against,
        // so only a bare fragment can be applied to it.
        if (!base || (base->opaque_path && c != '#')) return fail("relative URL without a base");
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::kFragment;
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --pointer;
        } else {
          state = State::kFile;
          --pointer;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(pointer + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kRelative;
          --pointer;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kRelative:
        url.scheme = base->scheme;
        if (c == '/' || (is_special(url.scheme) && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          // Everything but the fragment is taken over first, and the branches then drop what the
          // reference replaces. An empty reference takes none of them and yields the base without
          // its fragment.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            // A new path makes the base's query meaningless, and the base's last segment gives way
            // to the new one: "c" against /a/b?q gives /a/c.
            url.query.reset();
            shorten_path(url);
            state = State::kPath;
            --pointer;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // A reference such as "/x" keeps the base's credentials, host and port but none of its
          // path or query.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(pointer + 1) == '/') {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Everything before the last '@' is credentials; an earlier '@'
          // belongs to them, so "https://cloud@evil.com" is a host of evil.com.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ':' separates name from password; later ones are encoded. The flag
            // outlives an '@', so "a:b@c@h" gives the name "a", the password "b%40c" and the host
            // "h".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, ch, EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (ends_component) {
          if (at_sign_seen && buffer.empty()) return fail("empty host");
          pointer -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        // Inside brackets a colon belongs to the IPv6 address and doesn't start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (ends_component) {
          --pointer;
          if (special && buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_component) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Checking after each digit stops a long number before it can overflow 32 bits.
              if (port > 65535) return fail("invalid port number");
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return fail("invalid port number");
        }
        break;

      case State::kFile:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_drive_letter(rest_from(pointer))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --pointer;
          }
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(rest_from(pointer)) && !base->path.empty() &&
                is_normalized_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the path's start, not a host;
            // the buffer carries it into the path state.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            // A file URL naming localhost is the same as one with no host, so both are stored with
            // the empty one.
            url.host = *host == "localhost" ? "" : std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --pointer;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // A dot segment at the end leaves an empty segment to keep the trailing slash: "/a/b/.."
          // becomes "/a/" and "/a/." becomes "/a/". Followed by a slash, it leaves nothing.
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment can be a drive, and it is stored as "C:" even when written
            // "C|", since shorten_path and the base checks look for the colon form.
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded, so it
          // survives when they are taken away.
          const int next = at(pointer + 1);
          *url.opaque_path += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(*url.opaque_path, static_cast<char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          // Special schemes also encode the apostrophe. url.query was set to an empty string on
          // entry, so "?" with nothing after it stays distinct from no query.
          const EncodeSet set = special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          *url.query += encode(buffer, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kFragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<char>(c), EncodeSet::kFragment);
        break;
    }
    if (pointer >= n) break;
  }

  Url result;
  result.record_ = std::move(url);
  result.serialise();
  return result;
}

// ---------------------------------------------------------------------------
// Url

Result<Url> Url::parse(std::string_view text) {
  return UrlParser::run(text, nullptr);
}

Result<Url> Url::parse(std::string_view text, const Url& base) {
  return UrlParser::run(text, &base);
}

// href_ is derived from record_, so whatever changes the record must call this afterwards, as
// set_query_pairs does.
void Url::serialise() {
  const Record& r = record_;
  std::string out = r.scheme + ":";
  if (r.host) {
    out += "//";
    if (!r.username.empty() || !r.password.empty()) {
      out += r.username;
      if (!r.password.empty()) out += ":" + r.password;
      out += "@";
    }
    out += *r.host;
    if (r.port) out += ":" + std::to_string(*r.port);
  } else if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) {
    // Without "/." the path "//x" would read back as a host.
    out += "/.";
  }
  out += path();
  if (r.query) out += "?" + *r.query;
  if (r.fragment) out += "#" + *r.fragment;
  href_ = std::move(out);
}

std::string Url::scheme() const {
  return record_.scheme;
}
std::string Url::host() const {
  return record_.host.value_or("");
}
std::optional<uint16_t> Url::port() const {
  return record_.port;
}
std::optional<std::string> Url::query() const {
  return record_.query;
}
std::optional<std::string> Url::fragment() const {
  return record_.fragment;
}
std::string Url::username() const {
  return record_.username;
}
std::string Url::password() const {
  return record_.password;
}

// An empty last segment yields the trailing slash: the segments "a" and "" give "/a/".
std::string Url::path() const {
  if (record_.opaque_path) return *record_.opaque_path;
  std::string out;
  for (const auto& segment : record_.path) out += "/" + segment;
  return out;
}

std::string Url::origin() const {
  const std::string& s = record_.scheme;
  if (s == "blob") {
    // A blob: URL belongs to the page that made it, named by its inner URL.
    auto inner = Url::parse(path());
    // Goes on only for http and https inner URLs, so a blob: URL nested in another gives "null"
    // and the recursion ends after one step.
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  // The origin is scheme, host and any non-default port; credentials and path play no part. "file"
  // is special for parsing but is left out here, so it gives "null".
  if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
    std::string out = s + "://" + host();
    if (record_.port) out += ":" + std::to_string(*record_.port);
    return out;
  }
  return "null";
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  return form_decode(record_.query.value_or(""));
}

void Url::set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) {
    record_.query.reset();
  } else {
    // A non-empty list always encodes to at least "=", so this branch never stores an empty query.
    record_.query = form_encode(pairs);
  }
  serialise();
}

// ---------------------------------------------------------------------------
// application/x-www-form-urlencoded

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text) {
  const auto decode_part = [](std::string_view s) {
    std::string plus_as_space(s);
    // Must come before percent-decoding. "a+b%2B" gives "a b+"; the other way round, the decoded
    // plus would turn into a space as well.
    std::ranges::replace(plus_as_space, '+', ' ');
    return to_scalar_values(percent_decode(plus_as_space));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view sequence : split(text, '&')) {
    // Skips the empty pieces of "a=1&&b=2", and the single one that split returns for empty text.
    if (sequence.empty()) continue;
    const size_t eq = sequence.find('=');
    // Splits at the first '=' only, so "a=b=c" has the value "b=c". Without one, find gives npos,
    // the whole piece is the name and the value is empty.
    const std::string_view name = sequence.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
    pairs.emplace_back(decode_part(name), decode_part(value));
  }
  return pairs;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto encode_part = [](std::string& out, std::string_view s) {
    for (char c : to_scalar_values(s)) {
      // Handled before append_encoded, which would write "%20". A real plus is in the form set and
      // becomes "%2B", so form_decode can tell the two apart.
      if (c == ' ') {
        out.push_back('+');
      } else {
        append_encoded(out, c, EncodeSet::kForm);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even a pair of two empty strings has written "=", so an empty out can only mean the first
    // pair.
    if (!out.empty()) out.push_back('&');
    encode_part(out, name);
    out.push_back('=');
    encode_part(out, value);
  }
  return out;
}

}  // namespace base
