// base64 (RFC 4648 standard alphabet) and base64url without padding.
// Thread rules: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using Bytes = std::vector<uint8_t>;

// Standard alphabet with '=' padding.
std::string base64_encode(std::span<const uint8_t> bytes);
// Strict decoding of the standard alphabet: padding required and canonical,
// no stray bits in the last symbol. Errors, exactly:
//   "Invalid symbol {byte}, offset {offset}."   a byte outside the alphabet (decimal byte value)
//   "Invalid input length: {length}"            length not a multiple of 4 where it matters
//   "Invalid last symbol {byte}, offset {offset}."  the last symbol has stray bits set
//   "Invalid padding"                           padding missing, misplaced or too long
Result<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), no padding.
std::string base64url_encode(std::span<const uint8_t> bytes);

}  // namespace base
