// Fuzzes the minisign readers and the whole verification with the input as
// the signature file, as the key file, and as both files' base64 text. A key
// the input decodes to is never trusted: nothing may verify against a fixed
// key that the input did not sign with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/base64.h"
#include "update/minisign.h"

namespace {
// A minisign public-key file (base64) whose secret key nobody has.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTk3MUE2MzBGNkFGNUJGOApSV1Q0VzYvMk1LWnhxZlo4c0VXSVpyai83"
    "bEhCY1Q4eU1zNFFKcGhESHBBQlpJVnIrMlBFSUxROQo=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)update::read_public_key(text);
  (void)update::read_signature(text);
  const std::span<const uint8_t> bytes(data, size);
  const std::string encoded = base::base64_encode(bytes);
  if (update::verify_package(bytes, encoded, kKey, "1.0.0")) std::abort();
  (void)update::verify_package(bytes, text, text, "1.0.0");
  return 0;
}
