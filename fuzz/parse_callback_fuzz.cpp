// The loopback listener hands whatever a local process sends it to
// parse_callback; no input may crash it, and only a GET of "/callback?" whose
// query carries the expected state once may come back as a code, never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"
#include "cloud/handshake.h"

namespace {

// The query of the request target as the URL parser reads it (tabs and line
// breaks inside the target are dropped), checked here by a second route.
bool carries_state_once(std::string_view request, std::string_view state) {
  std::string_view line = request.substr(0, request.find("\r\n"));
  line.remove_prefix(line.find(' ') + 1);
  line = line.substr(0, line.find(' '));
  std::string target;
  for (char c : line) {
    if (c != '\t' && c != '\r' && c != '\n') target.push_back(c);
  }
  const std::string query = target.substr(0, target.find('#')).substr(target.find('?') + 1);
  int count = 0;
  bool expected = true;
  for (const auto& [name, value] : base::form_decode(query)) {
    if (name != "state") continue;
    ++count;
    expected = expected && value == state;
  }
  return count == 1 && expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kBase = "http://127.0.0.1:5173";
  constexpr std::string_view kState = "Zk3-4_q9";
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  auto code = cloud::parse_callback(request, kBase, kState);
  if (!code) return 0;
  if (code->empty() || !request.starts_with("GET /callback?") || !carries_state_once(request, kState)) {
    std::abort();
  }
  return 0;
}
