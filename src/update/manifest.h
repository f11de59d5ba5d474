// The release manifest an update feed answers with, and the choice of the
// package for this machine. Thread rules: plain values and pure functions.
#pragma once

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/semver.h"
#include "update/rfc3339.h"

namespace update {

struct PlatformEntry {
  std::string url;        // absolute URL of the package
  std::string signature;  // base64 of a minisign signature file

  bool operator==(const PlatformEntry&) const = default;
};

struct ReleaseManifest {
  base::Semver version;
  std::optional<std::string> notes;
  std::optional<Timestamp> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// A JSON document as received: the value, plus the object keys that occurred
// more than once (the value keeps only the last of them). A repeated key is
// kept as its own name and the container it sits in, and each container is
// named once however many repeats it holds, so the bookkeeping never grows
// beyond the size of the document.
struct JsonDocument {
  nlohmann::json value;

  // A container that holds a repeated key, or one of its ancestors: the
  // member name or array index (as decimal text) it sits under in `parent`.
  struct Container {
    size_t parent = 0;  // index in `containers`; the root is its own parent
    size_t depth = 0;   // the root is 0
    std::string token;
  };
  struct DuplicateKey {
    size_t container = 0;  // index in `containers`
    std::string key;
  };
  std::vector<Container> containers;  // [0] is the root, once anything repeats
  std::vector<DuplicateKey> duplicate_keys;

  // Whether the key at `path` (member names and array indexes, unescaped,
  // from the root) occurred more than once.
  bool has_duplicate(std::initializer_list<std::string_view> path) const;
  // The JSON pointers of the repeated keys in the order met ("/x/y"); as long
  // as their paths, so only for small documents.
  std::vector<std::string> duplicate_pointers() const;
};

// The deepest nesting of arrays and objects a feed's document may have. A
// manifest needs three levels; deeper ones are refused before they are parsed.
inline constexpr size_t kMaxJsonDepth = 64;

// Reads text as JSON. Fails with "error decoding response body: ..." when the
// text is not JSON, is nested deeper than kMaxJsonDepth, or memory runs out.
base::Result<JsonDocument> parse_json(std::string_view text);

// Reads a document as a manifest: an object, or an array of exactly six values
// in the order version, notes, pub_date, platforms, url, signature.
base::Result<ReleaseManifest> read_manifest(const JsonDocument& document);

// Reads version text after dropping any leading "v" characters.
base::Result<base::Semver> parse_version(std::string_view text);

// The words that name this machine in platform keys and URL templates.
struct PlatformWords {
  std::string os;           // "darwin", "linux"
  std::string arch;         // "aarch64", "x86_64"
  std::string bundle_type;  // "app", "bundle"

  bool operator==(const PlatformWords&) const = default;
};

// The words of the machine this program was built for.
PlatformWords platform_words();

// "os-arch-bundle_type", then "os-arch".
std::vector<std::string> fallback_platform_keys(const PlatformWords& words);

// The package URL and signature for this machine: from "platforms" when
// present (trying `fixed_key` alone when given, else the fallback keys in
// order), otherwise the top-level "url" and "signature".
base::Result<PlatformEntry> choose_package(const ReleaseManifest& manifest, const PlatformWords& words,
                                           const std::optional<std::string>& fixed_key = std::nullopt);

// True when `offered` ranks strictly above `current`.
inline bool is_newer(const base::Semver& offered, const base::Semver& current) {
  return offered > current;
}

}  // namespace update
