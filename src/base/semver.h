// Semantic versions (SemVer 2.0.0 syntax) with the program's precedence:
// major, minor, patch numerically; a version without pre-release ranks above
// one with; pre-release identifiers by SemVer 2.0.0; then build metadata
// identifier by identifier (numeric before alphanumeric, numeric ones by
// value, a shorter list that is a prefix first, and for equal values more
// leading zeros after fewer). Thread rules: plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct Semver {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build metadata identifiers, empty when none

  // Strict SemVer 2.0.0 text ("1.2.3-rc.1+build.5"); no leading "v", no blanks.
  static Result<Semver> parse(std::string_view text);
  // Canonical text, the inverse of parse.
  std::string to_string() const;

  std::strong_ordering operator<=>(const Semver& other) const;
  bool operator==(const Semver& other) const { return (*this <=> other) == 0; }
};

}  // namespace base
