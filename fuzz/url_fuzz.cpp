// Fuzzes Url::parse with and without a base, and checks the invariants the
// program leans on: a parsed URL's href parses again to the same URL (so an
// origin read from it is stable), and origin() never throws or crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

namespace {

void check_round_trip(const base::Url& url) {
  auto again = base::Url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
  (void)url.origin();
  (void)url.query_pairs();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = base::Url::parse(text)) check_round_trip(*url);
  static const base::Url kBase = *base::Url::parse("https://cloud.example/app/page?q=1#f");
  if (auto url = base::Url::parse(text, kBase)) check_round_trip(*url);
  auto pairs = base::form_decode(text);
  if (base::form_decode(base::form_encode(pairs)) != pairs) std::abort();
  return 0;
}
