// Fuzzes the update feed's answer: JSON reading with its repeated-key
// tracking, the manifest reader, RFC 3339 dates and the package choice. A
// manifest that reads must be whole: without platforms it has a url and a
// signature, and its version prints back to a version that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)update::parse_rfc3339(text);
  auto document = update::parse_json(text);
  if (!document) return 0;
  auto manifest = update::read_manifest(*document);
  if (!manifest) return 0;
  if (!manifest->platforms && (!manifest->url || !manifest->signature)) std::abort();
  auto again = update::parse_version(manifest->version.to_string());
  if (!again || *again != manifest->version) std::abort();
  (void)update::choose_package(*manifest, {"linux", "x86_64", "bundle"});
  return 0;
}
