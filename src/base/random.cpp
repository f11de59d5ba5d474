#include "base/random.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace base {
namespace {

// sodium_init must run before the first randombytes call; a function-local
// static makes that happen once, thread-safely, on first use.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no secure generator: nothing safe to fall back to
    return true;
  }();
  (void)ready;
}

}  // namespace

void random_fill(std::span<uint8_t> out) {
  if (out.empty()) return;  // an empty span may have no storage at all
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::vector<uint8_t> random_bytes(size_t count) {
  std::vector<uint8_t> out(count);
  random_fill(out);
  return out;
}

uint64_t random_u64() {
  uint8_t raw[sizeof(uint64_t)];
  random_fill(raw);
  uint64_t value = 0;
  std::memcpy(&value, raw, sizeof value);
  return value;
}

}  // namespace base
