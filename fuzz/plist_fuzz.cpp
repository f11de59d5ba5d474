// Fuzzes the XML property-list reader over a bundle's Info.plist and the
// executable name taken from it. A list that reads has unique keys in every
// dictionary, and a name that is accepted is a plain file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "update/macos.h"
#include "update/plist.h"

namespace {

void check_unique_keys(const update::plist::Value& value) {
  std::set<std::string_view> keys;
  for (const auto& entry : value.entries) {
    if (!keys.insert(entry.key).second) std::abort();
    check_unique_keys(entry.value);
  }
  for (const auto& item : value.items) check_unique_keys(item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto root = update::plist::parse(text)) check_unique_keys(*root);
  if (auto name = update::macos::bundle_executable_name(text)) {
    if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
        name->find('\0') != std::string::npos)
      std::abort();
  }
  return 0;
}
