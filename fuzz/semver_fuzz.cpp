// Fuzzes the strict SemVer parser: a text that parses is already canonical,
// so printing it back must give the same text, and the order must be
// reflexive for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto version = base::Semver::parse(text);
  if (!version) return 0;
  if (version->to_string() != text) std::abort();
  if ((*version <=> *version) != 0) std::abort();
  return 0;
}
