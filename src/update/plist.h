// A reader of XML property lists, the format of a macOS bundle's
// Contents/Info.plist, enough to find what the updater needs in a bundle it
// has just unpacked (the name of its executable). Binary property lists are
// refused with a clear error, as is anything XML allows but a property list
// never needs: a document type with its own declarations, unknown entities,
// elements of other names, text between elements.
//
// Thread rules: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace update::plist {

// How deep arrays and dictionaries may nest; a real Info.plist needs three.
inline constexpr int kMaxDepth = 64;

struct Value {
  enum class Kind { string, integer, real, boolean, date, data, array, dict };
  struct Entry;

  Kind kind = Kind::string;
  // string: its text, entities decoded; integer, real, date, data: the text
  // as written, without surrounding blanks; boolean: "true" or "false".
  std::string text;
  std::vector<Value> items;    // array
  std::vector<Entry> entries;  // dict, in document order, keys unique

  // The value under `key` in a dict; nullptr when absent or not a dict.
  const Value* find(std::string_view key) const;
};

struct Value::Entry {
  std::string key;
  Value value;
};

// Reads the text of an XML property list. Fails with "plist_invalid: ..."
// naming what is wrong and the byte offset where it was found, or with
// "plist_binary_unsupported" for a binary property list.
base::Result<Value> parse(std::string_view document);

}  // namespace update::plist
