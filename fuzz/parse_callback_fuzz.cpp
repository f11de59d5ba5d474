// The loopback listener hands whatever a local process sends it to
// parse_callback; no input may crash it, and only a request that carries the
// expected state and one non-empty code may come back as a code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kBase = "http://127.0.0.1:5173";
  constexpr std::string_view kState = "Zk3-4_q9";
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  auto code = cloud::parse_callback(request, kBase, kState);
  if (!code) return 0;
  if (code->empty() || !request.starts_with("GET /callback?") ||
      request.find(kState) == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
