/*
 * Parses, prints and orders semantic versions. Semver::parse cuts the text into core, pre-release
 * and build parts, checks them in that order and returns the first error; what it accepts,
 * to_string writes back unchanged. Comparison goes through the three numbers, then the pre-release
 * list, then the build list. Build metadata therefore affects the order here, although the SemVer
 * standard ignores it for precedence.
 */
#include "base/semver.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace base {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// all_of is true for an empty range, so the empty string has to be excluded separately.
bool is_numeric(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, is_digit);
}

// One of major, minor, patch: digits, no leading zero, fits in 64 bits.
Result<uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (text.empty()) return fail("empty " + std::string(what) + " version number");
  if (!is_numeric(text)) return fail("invalid character in " + std::string(what) + " version number");
  // The length test lets a plain "0" through while "01" is refused.
  if (text.size() > 1 && text[0] == '0')
    return fail("invalid leading zero in " + std::string(what) + " version number");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is known to be all digits by now, so overflow is the only way to fail:
  // 18446744073709551615 still fits, one more does not.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail("value of " + std::string(what) + " version number exceeds 18446744073709551615");
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers
// must not have leading zeros (build metadata may).
Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Catches an empty part as a whole as well as leading, doubled and trailing dots. After a
    // trailing dot `start` equals the text's size, for which substr returns an empty view rather
    // than throwing.
    if (id.empty()) return fail("empty identifier segment in " + std::string(what));
    if (!std::ranges::all_of(id, is_identifier_char)) {
      return fail("invalid character in " + std::string(what) + " identifier");
    }
    // Only identifiers made wholly of digits are concerned: "01" is refused in a pre-release,
    // while "0" and "01a" pass.
    if (pre_release && is_numeric(id) && id.size() > 1 && id[0] == '0') {
      return fail("invalid leading zero in " + std::string(what) + " identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers may exceed 64 bits, so compare them as digit strings:
// without leading zeros, a longer string is a larger number.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // A value of zero strips to an empty view, which is shorter than any non-zero number.
  const auto strip = [](std::string_view s) {
    const size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  // "10" against "9" is decided here, two digits to one. With equal lengths, comparing the bytes
  // gives the numeric order.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  // Equal values: more leading zeros rank after fewer.
  return a.size() <=> b.size();
}

// Numeric identifiers before alphanumeric ones; alphanumeric ones by bytes.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = is_numeric(a);
  const bool nb = is_numeric(b);
  if (na && nb) return compare_numeric(a, b);
  // So "999" ranks below "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Identifier by identifier; a list that is a prefix of the other comes first.
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    // Testing `out` finds the first identifier correctly because parsed identifiers are never
    // empty.
    if (!out.empty()) out.push_back('.');
    out += id;
  }
  return out;
}

}  // namespace

Result<Semver> Semver::parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  Semver v;
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The '+' must be cut off before looking for '-', since build metadata may contain hyphens: in
  // "1.0.0+a-b" the whole "a-b" is build text. Only the first '-' of the remainder splits, so
  // "1.0.0-a-b" has the pre-release "a-b".
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const size_t dot1 = core.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return fail("expected major.minor.patch version numbers");
  auto major = parse_number(core.substr(0, dot1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core.substr(dot2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // The flag, not the emptiness of `pre`, decides here. "1.0.0-" thus reaches parse_identifiers
  // with empty text and fails instead of passing as "1.0.0"; has_build does the same for a bare
  // '+'.
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string Semver::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering Semver::operator<=>(const Semver& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (pre.empty() != other.pre.empty()) {
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Two releases both have empty lists, which compare equal, and so fall through to the build
  // metadata.
  if (auto c = compare_lists(pre, other.pre); c != 0) return c;
  // An empty list is a prefix of any other, so 1.0.0 comes before 1.0.0+1, which in turn comes
  // before 1.0.0+01 by its fewer leading zeros.
  return compare_lists(build, other.build);
}

}  // namespace base
