#include "update/manifest.h"

#include <algorithm>
#include <set>

#include "base/url.h"

namespace update {
namespace {

using nlohmann::json;

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Follows the parser through nested objects and arrays so that a repeated
// key can be reported with its JSON pointer: nlohmann::json itself keeps only
// the last value of a repeated key and says nothing. Each level keeps only its
// own keys; a pointer is spelled out only for a key that repeats, so the
// bookkeeping grows with the document, not with the square of its depth.
class DuplicateKeyTracker {
 public:
  explicit DuplicateKeyTracker(std::vector<std::string>& out) : out_(out) {}

  void on_event(json::parse_event_t event, const json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames_.push_back(Frame{false, {}, {}, 0});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back(Frame{true, {}, {}, 0});
        break;
      case json::parse_event_t::key: {
        Frame& frame = frames_.back();
        frame.last_key = parsed.get<std::string>();
        if (!frame.keys.insert(frame.last_key).second) out_.push_back(pointer_to_last_key());
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames_.pop_back();
        count_array_element();
        break;
      case json::parse_event_t::value:
        count_array_element();
        break;
    }
  }

 private:
  struct Frame {
    bool array;
    std::set<std::string> keys;
    std::string last_key;
    size_t index;
  };

  // The pointer of the innermost object's current key: each enclosing level
  // names the member or element the next level sits in.
  std::string pointer_to_last_key() const {
    std::string pointer;
    for (const Frame& frame : frames_) {
      pointer += '/';
      pointer += frame.array ? std::to_string(frame.index) : escape_pointer_token(frame.last_key);
    }
    return pointer;
  }

  void count_array_element() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }

  std::vector<std::string>& out_;
  std::vector<Frame> frames_;
};

// The deepest nesting of arrays and objects in `text`, read without parsing
// (strings skipped, escapes honoured), stopping as soon as it passes `limit`.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Where the six values of a manifest sit in a document; null pointers are absent.
struct ManifestFields {
  const json* version = nullptr;
  const json* notes = nullptr;
  const json* pub_date = nullptr;
  const json* platforms = nullptr;
  const json* url = nullptr;
  const json* signature = nullptr;
  // JSON pointer of the platforms value, for finding repeated keys in its entries.
  std::string platforms_pointer;
};

class ManifestReader {
 public:
  explicit ManifestReader(const JsonDocument& document) : document_(document) {}

  base::Result<ReleaseManifest> read() {
    const json& root = document_.value;
    ManifestFields fields;
    if (root.is_object()) {
      auto fields_or = object_fields(root);
      if (!fields_or) return std::unexpected(fields_or.error());
      fields = *fields_or;
    } else if (root.is_array()) {
      auto fields_or = array_fields(root);
      if (!fields_or) return std::unexpected(fields_or.error());
      fields = *fields_or;
    } else {
      return base::fail(invalid_type(root, "a release manifest object or array"));
    }
    return from_fields(fields);
  }

 private:
  bool is_duplicate(const std::string& pointer) const {
    const auto& dups = document_.duplicate_keys;
    return std::find(dups.begin(), dups.end(), pointer) != dups.end();
  }

  static std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected);
  }

  static const json* optional_field(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  }

  base::Result<ManifestFields> object_fields(const json& root) const {
    // "name" is accepted in place of "version"; both at once count as the
    // same field given twice.
    if (is_duplicate("/version") || is_duplicate("/name") ||
        (root.contains("version") && root.contains("name"))) {
      return base::fail("duplicate field `version`");
    }
    for (const char* key : {"notes", "pub_date", "platforms", "url", "signature"}) {
      if (is_duplicate(std::string("/") + key))
        return base::fail(std::string("duplicate field `") + key + "`");
    }
    ManifestFields fields;
    auto version = root.find("version");
    if (version == root.end()) version = root.find("name");
    if (version == root.end()) return base::fail("missing field `version`");
    fields.version = &*version;
    fields.notes = optional_field(root, "notes");
    fields.pub_date = optional_field(root, "pub_date");
    fields.platforms = optional_field(root, "platforms");
    fields.url = optional_field(root, "url");
    fields.signature = optional_field(root, "signature");
    fields.platforms_pointer = "/platforms";
    return fields;
  }

  base::Result<ManifestFields> array_fields(const json& root) const {
    if (root.size() != 6) {
      return base::fail("invalid length " + std::to_string(root.size()) +
                        ", expected an array of 6 elements");
    }
    auto at = [&](size_t i) -> const json* { return root[i].is_null() ? nullptr : &root[i]; };
    return ManifestFields{&root[0], at(1), at(2), at(3), at(4), at(5), "/3"};
  }

  base::Result<std::string> read_string(const json* value, std::string_view name) const {
    if (!value->is_string())
      return base::fail(invalid_type(*value, "a string for `" + std::string(name) + "`"));
    return value->get<std::string>();
  }

  base::Result<std::string> read_url(const json* value, std::string_view name) const {
    auto text = read_string(value, name);
    if (!text) return text;
    auto url = base::Url::parse(*text);
    if (!url) return base::fail("invalid `" + std::string(name) + "`: " + url.error().message());
    return url->href();
  }

  base::Result<PlatformEntry> read_entry(const std::string& platforms_pointer, const std::string& key,
                                         const json& entry) const {
    if (!entry.is_object()) return base::fail(invalid_type(entry, "a platform entry object"));
    const std::string pointer = platforms_pointer + "/" + escape_pointer_token(key);
    PlatformEntry out;
    for (const char* field : {"url", "signature"}) {
      if (is_duplicate(pointer + "/" + field))
        return base::fail(std::string("duplicate field `") + field + "`");
      if (!entry.contains(field)) return base::fail(std::string("missing field `") + field + "`");
    }
    auto url = read_url(&entry["url"], "url");
    if (!url) return std::unexpected(url.error());
    auto signature = read_string(&entry["signature"], "signature");
    if (!signature) return std::unexpected(signature.error());
    out.url = std::move(*url);
    out.signature = std::move(*signature);
    return out;
  }

  base::Result<ReleaseManifest> from_fields(const ManifestFields& fields) const {
    ReleaseManifest manifest;
    auto version_text = read_string(fields.version, "version");
    if (!version_text) return std::unexpected(version_text.error());
    auto version = parse_version(*version_text);
    if (!version) return std::unexpected(version.error());
    manifest.version = std::move(*version);

    if (fields.notes) {
      auto notes = read_string(fields.notes, "notes");
      if (!notes) return std::unexpected(notes.error());
      manifest.notes = std::move(*notes);
    }
    if (fields.pub_date) {
      auto text = read_string(fields.pub_date, "pub_date");
      if (!text) return std::unexpected(text.error());
      auto date = parse_rfc3339(*text);
      if (!date) return std::unexpected(date.error());
      manifest.pub_date = *date;
    }
    if (fields.platforms) {
      if (!fields.platforms->is_object())
        return base::fail(invalid_type(*fields.platforms, "a map of platforms"));
      std::map<std::string, PlatformEntry> platforms;
      for (const auto& [key, entry] : fields.platforms->items()) {
        auto read = read_entry(fields.platforms_pointer, key, entry);
        if (!read) return std::unexpected(read.error());
        platforms.emplace(key, std::move(*read));
      }
      manifest.platforms = std::move(platforms);
    }
    // The top-level package is read either way (a wrong type is an error), but
    // only required when there are no platforms.
    if (fields.url) {
      auto url = read_url(fields.url, "url");
      if (!url) return std::unexpected(url.error());
      manifest.url = std::move(*url);
    }
    if (fields.signature) {
      auto signature = read_string(fields.signature, "signature");
      if (!signature) return std::unexpected(signature.error());
      manifest.signature = std::move(*signature);
    }
    if (!manifest.platforms) {
      if (!manifest.url) return base::fail("the `url` field was not set on the updater response");
      if (!manifest.signature) return base::fail("the `signature` field was not set on the updater response");
    }
    return manifest;
  }

  const JsonDocument& document_;
};

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + keys[i] + "\"";
  }
  return out + "]";
}

}  // namespace

base::Result<JsonDocument> parse_json(std::string_view text) {
  // Checked before the parser or any bookkeeping sees the text: a deeply
  // nested document costs the parser memory out of all proportion to its size.
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return base::fail("error decoding response body: nested deeper than " + std::to_string(kMaxJsonDepth) +
                      " levels");
  }
  JsonDocument document;
  DuplicateKeyTracker tracker(document.duplicate_keys);
  try {
    document.value = json::parse(text, [&](int, json::parse_event_t event, json& parsed) {
      tracker.on_event(event, parsed);
      return true;
    });
  } catch (const json::exception& e) {
    return base::fail(std::string("error decoding response body: ") + e.what());
  }
  return document;
}

base::Result<ReleaseManifest> read_manifest(const JsonDocument& document) {
  return ManifestReader(document).read();
}

base::Result<base::Semver> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return base::Semver::parse(text);
}

std::vector<std::string> fallback_platform_keys(const PlatformWords& words) {
  std::string base = words.os + "-" + words.arch;
  return {base + "-" + words.bundle_type, base};
}

base::Result<PlatformEntry> choose_package(const ReleaseManifest& manifest, const PlatformWords& words,
                                           const std::optional<std::string>& fixed_key) {
  if (!manifest.platforms) return PlatformEntry{manifest.url.value_or(""), manifest.signature.value_or("")};
  const auto& platforms = *manifest.platforms;
  if (fixed_key) {
    auto it = platforms.find(*fixed_key);
    if (it == platforms.end()) {
      return base::fail("the platform `" + *fixed_key + "` was not found in the response `platforms` object");
    }
    return it->second;
  }
  const auto keys = fallback_platform_keys(words);
  for (const auto& key : keys) {
    if (auto it = platforms.find(key); it != platforms.end()) return it->second;
  }
  return base::fail("None of the fallback platforms `" + quoted_list(keys) +
                    "` were found in the response `platforms` object");
}

}  // namespace update
