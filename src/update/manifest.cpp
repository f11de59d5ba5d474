/*
 * Turns the text of an update feed into a release manifest and picks the package for a machine
 * from it. parse_json checks the nesting first, then parses while a tracker notes repeated keys,
 * which the parsed value alone can no longer show. read_manifest consults those notes, brings the
 * object and the array layout into one set of pointers, and converts the fields in a fixed order,
 * so the first bad one decides the error. choose_package then works on the finished manifest,
 * which owns its strings and no longer needs the document.
 */
#include "update/manifest.h"

#include <algorithm>
#include <new>
#include <optional>
#include <set>

#include "base/url.h"

namespace update {
namespace {

using nlohmann::json;

// Escapes one name for a JSON pointer: a/b~c becomes a~1b~0c. Working character by character keeps
// the "~" that stands for a slash from being escaped a second time.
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
// key can be found by its path: nlohmann::json itself keeps only the last
// value of a repeated key and says nothing. Each level keeps only its own
// keys; a container is recorded (with the containers above it) only when a
// key in it repeats, and only once, so the bookkeeping grows with the
// document whatever its shape.
class DuplicateKeyTracker {
 public:
  // Writes straight into `out`, which must outlive the tracker. The stack of frames mirrors the
  // containers open at the parser's current position, innermost last.
  explicit DuplicateKeyTracker(JsonDocument& out) : out_(out) {}

  void on_event(json::parse_event_t event, const json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        frames_.push_back(Frame{false, {}, {}, 0, std::nullopt});
        break;
      case json::parse_event_t::array_start:
        frames_.push_back(Frame{true, {}, {}, 0, std::nullopt});
        break;
      case json::parse_event_t::key: {
        Frame& frame = frames_.back();
        // Kept after the key event because a container opened as this key's value takes its name
        // from here.
        frame.last_key = parsed.get<std::string>();
        // Each occurrence after the first adds a record, so a key given three times is recorded
        // twice.
        if (!frame.keys.insert(frame.last_key).second) {
          const size_t container = container_of(frames_.size() - 1);
          out_.duplicate_keys.push_back({container, frames_.back().last_key});
        }
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // The finished container's frame goes first, so that the count below reaches the array
        // around it, if there is one.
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
    // Elements finished so far, which is also the index of the element being parsed.
    size_t index;
    std::optional<size_t> container;  // once recorded
  };

  // The record of the container at `level` of the stack, made (with those
  // above it) the first time it is needed.
  size_t container_of(size_t level) {
    Frame& frame = frames_[level];
    // A second repeat in the same container reuses its record, which keeps the ancestors from
    // being recorded again too.
    if (frame.container) return *frame.container;
    if (level == 0) {
      out_.containers.push_back({0, 0, {}});
    } else {
      // Parents are recorded before their children, so a parent's index is smaller than the
      // child's. For {"a":[{},{"x":1,"x":2}]} the records are the root, then "a" at depth 1 and
      // "1" at depth 2; the repeated "x" points at the last of them.
      const size_t parent = container_of(level - 1);
      const Frame& above = frames_[level - 1];
      out_.containers.push_back({parent, out_.containers[parent].depth + 1,
                                 above.array ? std::to_string(above.index) : above.last_key});
    }
    frame.container = out_.containers.size() - 1;
    return *frame.container;
  }

  void count_array_element() {
    // Values inside an object need no counting, and once the root has closed there is no frame
    // left.
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }

  JsonDocument& out_;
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
        // Skips the character after the backslash, so an escaped quote does not end the string and
        // brackets behind it stay text.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Siblings do not add up: {"a":[1],"b":[2]} has a depth of 2, since the first array closes
      // before the second opens.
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
  // These point into the JsonDocument being read and are valid only while it lives unchanged.
  const json* version = nullptr;
  const json* notes = nullptr;
  const json* pub_date = nullptr;
  const json* platforms = nullptr;
  const json* url = nullptr;
  const json* signature = nullptr;
  // The platforms value's name in the root, for finding repeated keys in its entries.
  std::string platforms_token;
};

class ManifestReader {
 public:
  // Keeps a reference, so the document must outlive the reader.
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
  bool is_duplicate(std::initializer_list<std::string_view> path) const {
    return document_.has_duplicate(path);
  }

  static std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected);
  }

  static const json* optional_field(const json& object, const char* key) {
    auto it = object.find(key);
    // An explicit null is treated like a missing key, so "notes": null is no error.
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  }

  base::Result<ManifestFields> object_fields(const json& root) const {
    // "name" is accepted in place of "version"; both at once count as the
    // same field given twice.
    if (is_duplicate({"version"}) || is_duplicate({"name"}) ||
        (root.contains("version") && root.contains("name"))) {
      return base::fail("duplicate field `version`");
    }
    // Looked up in the tracker's records, because the value holds just the last of the repeats.
    // Other root keys may repeat without an error here.
    for (const char* key : {"notes", "pub_date", "platforms", "url", "signature"}) {
      if (is_duplicate({key})) return base::fail(std::string("duplicate field `") + key + "`");
    }
    ManifestFields fields;
    auto version = root.find("version");
    if (version == root.end()) version = root.find("name");
    if (version == root.end()) return base::fail("missing field `version`");
    // Unlike the optional fields, a null version is not taken as absent: it is passed on, and
    // read_string then reports its type.
    fields.version = &*version;
    fields.notes = optional_field(root, "notes");
    fields.pub_date = optional_field(root, "pub_date");
    fields.platforms = optional_field(root, "platforms");
    fields.url = optional_field(root, "url");
    fields.signature = optional_field(root, "signature");
    fields.platforms_token = "platforms";
    return fields;
  }

  base::Result<ManifestFields> array_fields(const json& root) const {
    if (root.size() != 6) {
      return base::fail("invalid length " + std::to_string(root.size()) +
                        ", expected an array of 6 elements");
    }
    auto at = [&](size_t i) -> const json* { return root[i].is_null() ? nullptr : &root[i]; };
    // Element 0 is passed on even when null, so that read_string reports it as a wrong type. The
    // token "3" is the index of the platforms element, written as the tracker names array
    // positions; a repeated url in an entry is thus looked up under "3", the platform key, "url".
    return ManifestFields{&root[0], at(1), at(2), at(3), at(4), at(5), "3"};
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
    // Returns the parsed URL's own text rather than the input, so the manifest may hold a
    // different spelling from the feed's.
    return url->href();
  }

  base::Result<PlatformEntry> read_entry(const std::string& platforms_token, const std::string& key,
                                         const json& entry) const {
    if (!entry.is_object()) return base::fail(invalid_type(entry, "a platform entry object"));
    PlatformEntry out;
    // Both fields are checked for repeats and presence before either value is read. The lookups by
    // [] below rely on this, because on a const JSON object they require the key to exist.
    for (const char* field : {"url", "signature"}) {
      if (is_duplicate({platforms_token, key, field}))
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
      // One bad entry fails the whole manifest, even when it belongs to another platform than this
      // machine's.
      for (const auto& [key, entry] : fields.platforms->items()) {
        auto read = read_entry(fields.platforms_token, key, entry);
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
    // Presence is what counts, not content: "platforms": {} lifts the demand for a top-level url
    // and signature, and choose_package then finds no key. With "platforms": null both are
    // required.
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
  try {
    JsonDocument document;
    DuplicateKeyTracker tracker(document);
    // Returning true keeps each parsed value in the result; the callback is there to watch, not to
    // filter.
    document.value = json::parse(text, [&](int, json::parse_event_t event, json& parsed) {
      tracker.on_event(event, parsed);
      return true;
    });
    return document;
  } catch (const json::exception& e) {
    return base::fail(std::string("error decoding response body: ") + e.what());
  } catch (const std::bad_alloc&) {
    return base::fail("error decoding response body: out of memory");
  }
}

base::Result<ReleaseManifest> read_manifest(const JsonDocument& document) {
  try {
    // Conversion copies strings and builds a map, so memory can run out here as well; that becomes
    // an ordinary error for the caller.
    return ManifestReader(document).read();
  } catch (const std::bad_alloc&) {
    return base::fail("update_manifest_out_of_memory");
  }
}

bool JsonDocument::has_duplicate(std::initializer_list<std::string_view> path) const {
  // The last name is read through end() - 1 below, which needs a path that is not empty.
  if (path.size() == 0) return false;
  for (const auto& duplicate : duplicate_keys) {
    if (duplicate.key != *(path.end() - 1)) continue;
    // Walks up from the key's container, comparing each name with the path's.
    size_t at = duplicate.container;
    // Equal depth makes the walk below end at the root exactly when the path runs out of names.
    // The path platforms, linux-x86_64, url needs a container at depth 2: its token is compared
    // with linux-x86_64, its parent's with platforms. A root key has nothing left to compare and
    // matches by name alone.
    if (containers[at].depth != path.size() - 1) continue;
    bool same = true;
    for (auto it = path.end() - 1; same && it != path.begin(); at = containers[at].parent) {
      --it;
      same = containers[at].token == *it;
    }
    if (same) return true;
  }
  return false;
}

std::vector<std::string> JsonDocument::duplicate_pointers() const {
  std::vector<std::string> pointers;
  for (const auto& duplicate : duplicate_keys) {
    std::vector<std::string_view> tokens{duplicate.key};
    // Collects names from the key upwards and stops at the root, which has no name of its own; the
    // reverse pass below puts them in reading order.
    for (size_t at = duplicate.container; containers[at].depth > 0; at = containers[at].parent) {
      tokens.push_back(containers[at].token);
    }
    std::string pointer;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) pointer += "/" + escape_pointer_token(*it);
    pointers.push_back(std::move(pointer));
  }
  return pointers;
}

base::Result<base::Semver> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Several prefixes go at once, so "vv1.2.3" is parsed as "1.2.3"; a capital "V" is left for the
  // parser to judge.
  return base::Semver::parse(text);
}

std::vector<std::string> fallback_platform_keys(const PlatformWords& words) {
  std::string base = words.os + "-" + words.arch;
  // The order is the order of preference: for linux, x86_64 and bundle, "linux-x86_64-bundle" is
  // tried before "linux-x86_64".
  return {base + "-" + words.bundle_type, base};
}

base::Result<PlatformEntry> choose_package(const ReleaseManifest& manifest, const PlatformWords& words,
                                           const std::optional<std::string>& fixed_key) {
  // In a manifest from read_manifest both values are set at this point, because it refuses one
  // that lacks platforms and either of them.
  if (!manifest.platforms) return PlatformEntry{manifest.url.value_or(""), manifest.signature.value_or("")};
  const auto& platforms = *manifest.platforms;
  if (fixed_key) {
    auto it = platforms.find(*fixed_key);
    if (it == platforms.end()) {
      // A fixed key that is not found ends the search; the machine's own keys are not tried in its
      // place.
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
