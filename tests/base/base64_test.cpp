/*
 * Pins the base64 functions to exact text: standard output is padded, URL-safe output is not, and
 * the decoder takes only canonical, padded standard text. Tables pair each input with its expected
 * output or error, and a loop covers the round trip over many lengths. Error messages are compared
 * whole, offset included, so the order in which the decoder makes its checks matters as much as
 * the refusal itself.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

base::Bytes bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesStandardWithPaddingAndUrlSafeWithout) {
  struct Case {
    base::Bytes in;
    std::string standard;
    std::string url;
  };
  // The last two rows reach the symbols in which the alphabets differ. The bytes fb ff split into
  // the six-bit values 62, 63 and 60, giving "+/8" in one and "-_8" in the other.
  const std::vector<Case> cases = {
      {bytes_of(""), "", ""},
      {bytes_of("f"), "Zg==", "Zg"},
      {bytes_of("fo"), "Zm8=", "Zm8"},
      {bytes_of("foo"), "Zm9v", "Zm9v"},
      {bytes_of("foob"), "Zm9vYg==", "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE=", "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      {{0xfb, 0xff}, "+/8=", "-_8"},
      {{0xff, 0xfe, 0xfd, 0x00}, "//79AA==", "__79AA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::base64_encode(c.in), c.standard);
    EXPECT_EQ(base::base64url_encode(c.in), c.url);
  }
}

TEST(Base64, DecodeInvertsEncodeForEveryTailLength) {
  base::Bytes data;
  for (int n = 0; n < 40; ++n) {
    // Encoding comes before the push, so n is also the length: 0 to 39 bytes, covering all three
    // remainders modulo 3.
    auto decoded = base::base64_decode(base::base64_encode(data));
    ASSERT_TRUE(decoded) << n << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, data);
    // The cast wraps at 256; for n = 7 the sum is 270 and the byte is 14.
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, RejectsNonCanonicalTextWithTheDecoderMessage) {
  struct Case {
    std::string in;
    std::string message;
  };
  // In "Zh==" two symbols carry 12 bits for one byte, so the low four bits of the second must be
  // zero: 'g' is 32 and passes, 'h' is 33 and does not.
  const std::vector<Case> cases = {
      // bytes outside the alphabet, named by decimal value and offset
      {"Z!9v", "Invalid symbol 33, offset 1."},
      {"Zm9vYmFy Zm9v", "Invalid symbol 32, offset 8."},
      {"Zm9vZm-v", "Invalid symbol 45, offset 6."},
      {"Zm9vZ\n", "Invalid symbol 10, offset 5."},
      // a lone trailing foreign byte is named before an earlier one
      {"!m9v\n", "Invalid symbol 10, offset 4."},
      // '=' where no padding may be
      {"=Zm9", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zm9vZ=", "Invalid symbol 61, offset 5."},
      {"Zm9vZm9v====", "Invalid symbol 61, offset 8."},
      // one symbol cannot make a byte
      {"Z", "Invalid input length: 1"},
      {"Zm9vZ", "Invalid input length: 5"},
      // padding missing or partial
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      // stray bits in the last symbol
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZm9=", "Invalid last symbol 57, offset 6."},
  };
  for (const auto& c : cases) {
    auto decoded = base::base64_decode(c.in);
    ASSERT_FALSE(decoded) << c.in;
    EXPECT_EQ(decoded.error().message(), c.message) << c.in;
  }
}

TEST(Base64, DecodesTheWholeAlphabet) {
  // 64 symbols make 48 bytes with no padding, so the text must come back exactly.
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto decoded = base::base64_decode(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(base::base64_encode(*decoded), text);
}

}  // namespace
