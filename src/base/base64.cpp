#include "base/base64.h"

#include <array>
#include <string>

namespace base {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < kStandard.size(); ++i) {
    table[static_cast<uint8_t>(kStandard[i])] = static_cast<uint8_t>(i);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

std::string encode(std::span<const uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t n = uint32_t{bytes[i]} << 16;
  if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
  out.push_back(alphabet[(n >> 18) & 63]);
  out.push_back(alphabet[(n >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

std::unexpected<Error> invalid_symbol(uint8_t byte, size_t offset) {
  return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// The last group of up to four symbols, which alone may carry padding. The
// checks run in a fixed order so that a given input always yields the same
// message: misplaced '=' or a foreign byte first, then a lone symbol (length),
// then missing or partial padding, then stray bits in the last symbol.
Result<void> decode_last_group(std::string_view text, size_t start, Bytes& out) {
  std::array<uint8_t, 4> values{};
  size_t symbols = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = 0; start + k < text.size(); ++k) {
    const auto byte = static_cast<uint8_t>(text[start + k]);
    if (byte == kPad) {
      // Padding may only follow two or three symbols of the group.
      if (k < 2) return invalid_symbol(byte, start + k);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding: report the first '=' as the misplaced byte.
    if (pads > 0) return invalid_symbol(kPad, start + first_pad);
    const uint8_t value = kDecode[byte];
    if (value == kInvalid) return invalid_symbol(byte, start + k);
    last_symbol = byte;
    values[symbols++] = value;
  }
  if (!text.empty() && symbols < 2) return fail("Invalid input length: " + std::to_string(start + symbols));
  if ((symbols + pads) % 4 != 0) return fail("Invalid padding");

  const size_t byte_count = symbols * 6 / 8;
  const uint32_t bits = (uint32_t{values[0]} << 26) | (uint32_t{values[1]} << 20) |
                        (uint32_t{values[2]} << 14) | (uint32_t{values[3]} << 8);
  // Bits below the bytes we keep would be silently dropped; a canonical
  // encoder never sets them, so text that has them is not the one true form.
  const uint32_t stray = bits & (~uint32_t{0} >> (byte_count * 8));
  if (stray != 0) {
    return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                std::to_string(start + symbols - 1) + ".");
  }
  for (size_t b = 0; b < byte_count; ++b) out.push_back(static_cast<uint8_t>(bits >> (24 - 8 * b)));
  return {};
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  return encode(bytes, kStandard, true);
}

std::string base64url_encode(std::span<const uint8_t> bytes) {
  return encode(bytes, kUrlSafe, false);
}

Result<Bytes> base64_decode(std::string_view text) {
  const size_t rem = text.size() % 4;
  // A single trailing byte that cannot belong to any group (a newline, say) is
  // named before anything else, as it is the likeliest mistake.
  if (rem == 1) {
    const auto last = static_cast<uint8_t>(text.back());
    if (last != kPad && kDecode[last] == kInvalid) return invalid_symbol(last, text.size() - 1);
  }
  // Every complete group but the last is plain symbols; the last one (or the
  // partial tail) is handled apart because it may hold padding.
  size_t full_end = text.size() - rem;
  if (rem == 0 && full_end >= 4) full_end -= 4;

  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < full_end; i += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto byte = static_cast<uint8_t>(text[i + k]);
      const uint8_t value = kDecode[byte];
      if (value == kInvalid) return invalid_symbol(byte, i + k);
      n = (n << 6) | value;
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  if (auto tail = decode_last_group(text, full_end, out); !tail) return std::unexpected(tail.error());
  return out;
}

}  // namespace base
