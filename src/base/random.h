// Secure random bytes from the operating system's generator (libsodium's
// randombytes_buf). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace base {

void random_fill(std::span<uint8_t> out);
std::vector<uint8_t> random_bytes(size_t count);
uint64_t random_u64();

}  // namespace base
