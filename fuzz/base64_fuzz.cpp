// Fuzzes the strict base64 decoder. Strictness means exactly one text per
// byte string: whatever decodes must be what the encoder writes for it, and
// every failure carries one of the four messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base::base64_decode(text);
  if (decoded) {
    if (base::base64_encode(*decoded) != text) std::abort();
    return 0;
  }
  const std::string& m = decoded.error().message();
  const bool known = m.starts_with("Invalid symbol ") || m.starts_with("Invalid input length: ") ||
                     m.starts_with("Invalid last symbol ") || m == "Invalid padding";
  if (!known) std::abort();
  return 0;
}
