/*
 * Turns an XML property list into a tree of values by recursive descent over one string view. The
 * parsing steps share a single cursor, which moves forward over what they accept and gives the
 * byte offset quoted in syntax errors. The prologue and root element are handled first, then
 * values recurse through dictionaries and arrays down to plain character data. The first failure
 * ends the parse and is handed up unchanged, so a caller gets a complete tree or an error.
 */
#include "update/plist.h"

#include <cstdint>
#include <optional>
#include <set>

namespace update::plist {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ASCII only: any other byte ends a name, and read_tag then refuses the tag.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '.' || c == '-';
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Expects a code already vetted by character_number, as it checks no range itself. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A character reference's number ("#65", "#x41"), if it names a character XML allows.
std::optional<uint32_t> character_number(std::string_view digits) {
  if (digits.size() < 2 || digits[0] != '#') return std::nullopt;
  digits.remove_prefix(1);
  int base = 10;
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  // Catches "#x" with nothing after it. Eight digits, even FFFFFFFF in hexadecimal, still fit 32
  // bits, so a long number cannot wrap round to an allowed character.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t code = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // For "#x41" the code goes 4, then 4 * 16 + 1 = 65, the letter A.
    code = code * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
  }
  const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                       (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
  if (!allowed) return std::nullopt;
  return code;
}

// `closing` and `empty` are never both set, since read_tag accepts "/>" only on a tag that did not
// begin with "</".
struct Tag {
  std::string name;
  bool closing = false;
  bool empty = false;  // <name/>
};

// Keeps a view of the text, which must outlive the reader, and serves for one document: the cursor
// is not rewound.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  base::Result<Value> document() {
    if (s_.starts_with("bplist")) return base::fail("plist_binary_unsupported");
    // The byte order mark is stepped over but still counts in the offsets that errors report.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    bool seen_doctype = false;
    // Blanks, comments and processing instructions may stand on both sides of the document type,
    // so they are skipped again after it; anything else ends the loop.
    for (;;) {
      if (auto skipped = skip_misc(); !skipped) return std::unexpected(skipped.error());
      if (!starts("<!DOCTYPE")) break;
      if (seen_doctype) return fail("a second document type");
      seen_doctype = true;
      if (auto skipped = skip_doctype(); !skipped) return std::unexpected(skipped.error());
    }
    if (at_end()) return fail("no <plist> element");
    auto root = read_tag();
    if (!root) return std::unexpected(root.error());
    if (root->closing || root->name != "plist") return fail("the root element is not <plist>");
    if (root->empty) return fail("an empty <plist>");
    if (auto skipped = skip_misc(); !skipped) return std::unexpected(skipped.error());
    // Depth counts from 1 at the top value, so exactly kMaxDepth containers may be nested.
    auto top = value(1);
    if (!top) return top;
    if (auto closed = close("plist"); !closed) return std::unexpected(closed.error());
    if (auto skipped = skip_misc(); !skipped) return std::unexpected(skipped.error());
    if (!at_end()) return fail("content after </plist>");
    return top;
  }

 private:
  std::unexpected<base::Error> fail(std::string_view what) const {
    return base::fail("plist_invalid: " + std::string(what) + " at byte " + std::to_string(pos_));
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // substr throws if the cursor is past the end, so steps may advance only over characters they
  // have found. A cursor exactly at the end is fine and gives an empty view.
  bool starts(std::string_view text) const { return s_.substr(pos_).starts_with(text); }

  // Skips to just past `end`; false when it never comes.
  bool skip_past(std::string_view end) {
    // When nothing is found the cursor stays put, so the caller's error points at the opening of
    // the unclosed construct.
    const size_t found = s_.find(end, pos_);
    if (found == std::string_view::npos) return false;
    pos_ = found + end.size();
    return true;
  }

  // Blanks, comments and processing instructions (the XML declaration among them).
  base::Result<void> skip_misc() {
    for (;;) {
      while (!at_end() && is_blank(s_[pos_])) ++pos_;
      if (starts("<!--")) {
        if (!skip_past("-->")) return fail("an unclosed comment");
      } else if (starts("<?")) {
        if (!skip_past("?>")) return fail("an unclosed processing instruction");
      } else {
        return {};
      }
    }
  }

  // <!DOCTYPE plist PUBLIC "..." "...">; a document type that declares
  // anything of its own (entities among them) is not a property list's.
  base::Result<void> skip_doctype() {
    char quote = 0;
    for (; !at_end(); ++pos_) {
      const char c = s_[pos_];
      // Within quotes '>' and '[' are ordinary characters, and only the same kind of quote ends
      // the run.
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        return fail("declarations in the document type");
      } else if (c == '>') {
        // Returning skips the loop's own increment, so '>' is stepped over here.
        ++pos_;
        return {};
      }
    }
    return fail("an unclosed document type");
  }

  // At '<' of a start, end or empty-element tag; attributes are read and ignored.
  base::Result<Tag> read_tag() {
    if (!starts("<")) return fail("text where an element belongs");
    ++pos_;
    Tag tag;
    if (starts("/")) {
      tag.closing = true;
      ++pos_;
    }
    while (!at_end() && is_name_char(s_[pos_])) tag.name += s_[pos_++];
    if (tag.name.empty()) return fail("a tag without a name");
    // Each pass either ends the tag or reads one attribute. `before` shows whether blanks came
    // first.
    for (;;) {
      const size_t before = pos_;
      while (!at_end() && is_blank(s_[pos_])) ++pos_;
      if (at_end()) return fail("an unclosed tag");
      if (s_[pos_] == '>') {
        ++pos_;
        return tag;
      }
      if (!tag.closing && starts("/>")) {
        pos_ += 2;
        tag.empty = true;
        return tag;
      }
      // Attributes need a blank before them: a="1"b="2" is refused at the b. An end tag may hold
      // blanks before its '>' but no attributes.
      if (tag.closing || pos_ == before) return fail("a malformed tag");
      // name="value" or name='value'
      const size_t name_start = pos_;
      while (!at_end() && is_name_char(s_[pos_])) ++pos_;
      if (pos_ == name_start) return fail("a malformed attribute");
      while (!at_end() && is_blank(s_[pos_])) ++pos_;
      if (!starts("=")) return fail("a malformed attribute");
      ++pos_;
      while (!at_end() && is_blank(s_[pos_])) ++pos_;
      if (at_end() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("an unquoted attribute");
      const char quote = s_[pos_++];
      const size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return fail("an unclosed attribute");
      // A '<' here often means a missing quote, with the search having run on into a later tag.
      if (s_.substr(pos_, end - pos_).find('<') != std::string_view::npos) return fail("'<' in an attribute");
      pos_ = end + 1;
    }
  }

  // For elements whose content is not character data: blanks and comments may precede the end tag,
  // while text fails in read_tag.
  base::Result<void> close(std::string_view name) {
    if (auto skipped = skip_misc(); !skipped) return skipped;
    auto tag = read_tag();
    if (!tag) return std::unexpected(tag.error());
    if (!tag->closing || tag->name != name) return fail("<" + std::string(name) + "> is not closed");
    return {};
  }

  // The character data of <name> up to its end tag: entities and character
  // references decoded, CDATA sections taken as they are, comments dropped.
  base::Result<std::string> text(std::string_view name) {
    std::string out;
    for (;;) {
      if (at_end()) return fail("<" + std::string(name) + "> is not closed");
      const char c = s_[pos_];
      if (c == '&') {
        const size_t end = s_.find(';', pos_);
        // The bound keeps a stray '&' from pairing with a distant ';'. The longest plain forms fit
        // well inside it: in "&#x10FFFF;" the distance is 9.
        if (end == std::string_view::npos || end - pos_ > 12) return fail("a malformed entity");
        const std::string_view entity = s_.substr(pos_ + 1, end - pos_ - 1);
        if (entity == "lt") {
          out += '<';
        } else if (entity == "gt") {
          out += '>';
        } else if (entity == "amp") {
          out += '&';
        } else if (entity == "quot") {
          out += '"';
        } else if (entity == "apos") {
          out += '\'';
        } else if (auto code = character_number(entity)) {
          append_utf8(out, *code);
        } else {
          return fail("an unknown entity");
        }
        pos_ = end + 1;
      } else if (c != '<') {
        out += c;
        ++pos_;
      } else if (starts("<!--")) {
        if (!skip_past("-->")) return fail("an unclosed comment");
      } else if (starts("<![CDATA[")) {
        const size_t start = pos_ + 9;
        if (!skip_past("]]>")) return fail("an unclosed CDATA section");
        // The opening mark is 9 characters long and the closing one 3. For "<![CDATA[a&b]]>" at
        // offset 0, start is 9 and the cursor ends at 15, so 15 - 3 - 9 = 3 characters are kept.
        out.append(s_.substr(start, pos_ - 3 - start));
      } else {
        auto tag = read_tag();
        if (!tag) return std::unexpected(tag.error());
        // The end tag is consumed here, so callers must not call close() after text().
        if (!tag->closing || tag->name != name) return fail("an element inside <" + std::string(name) + ">");
        return out;
      }
    }
  }

  // One value, at its start tag (after blanks and comments).
  base::Result<Value> value(int depth) {
    // Kept so that an error about the tag itself can move the cursor back and report where the tag
    // begins.
    const size_t start = pos_;
    auto tag = read_tag();
    if (!tag) return std::unexpected(tag.error());
    if (tag->closing) {
      pos_ = start;
      return fail("</" + tag->name + "> where a value belongs");
    }
    Value value;
    const std::string& name = tag->name;
    if (name == "dict" || name == "array") {
      // Bounds the recursion, and with it the stack a hostile document can use. Only containers
      // are checked, so a plain value may sit one level below the deepest of them.
      if (depth > kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth));
      value.kind = name == "dict" ? Value::Kind::dict : Value::Kind::array;
      if (tag->empty) return value;
      // Local to this container, so a nested dictionary may reuse a key of its parent.
      std::set<std::string, std::less<>> keys;
      for (;;) {
        if (auto skipped = skip_misc(); !skipped) return std::unexpected(skipped.error());
        // Any end tag stops the loop; close() then decides whether it is the matching one.
        if (starts("</")) {
          if (auto closed = close(name); !closed) return std::unexpected(closed.error());
          return value;
        }
        if (value.kind == Value::Kind::array) {
          auto item = this->value(depth + 1);
          if (!item) return item;
          value.items.push_back(std::move(*item));
          continue;
        }
        const size_t key_start = pos_;
        auto key_tag = read_tag();
        if (!key_tag) return std::unexpected(key_tag.error());
        if (key_tag->closing || key_tag->name != "key") {
          pos_ = key_start;
          return fail("a dictionary entry without its <key>");
        }
        std::string key;
        // <key/> stands for the empty key, the same as <key></key>, and two of them count as
        // duplicates.
        if (!key_tag->empty) {
          auto key_text = text("key");
          if (!key_text) return std::unexpected(key_text.error());
          key = std::move(*key_text);
        }
        // The set gets a copy, because `key` is still needed for the messages below and is moved
        // into the entry at the end.
        if (!keys.insert(key).second) {
          pos_ = key_start;
          return fail("the key \"" + key + "\" given twice");
        }
        if (auto skipped = skip_misc(); !skipped) return std::unexpected(skipped.error());
        // Tested before recursing, so that the message can name the key.
        if (starts("</")) return fail("the key \"" + key + "\" without a value");
        auto entry = this->value(depth + 1);
        if (!entry) return entry;
        value.entries.push_back({std::move(key), std::move(*entry)});
      }
    }
    if (name == "true" || name == "false") {
      value.kind = Value::Kind::boolean;
      value.text = name;
      // Both <true/> and <true></true> are accepted; text between the tags makes close() fail.
      if (!tag->empty) {
        if (auto closed = close(name); !closed) return std::unexpected(closed.error());
      }
      return value;
    }
    if (name == "string") {
      value.kind = Value::Kind::string;
    } else if (name == "integer") {
      value.kind = Value::Kind::integer;
    } else if (name == "real") {
      value.kind = Value::Kind::real;
    } else if (name == "date") {
      value.kind = Value::Kind::date;
    } else if (name == "data") {
      value.kind = Value::Kind::data;
    } else {
      pos_ = start;
      return fail("an unknown element <" + name + ">");
    }
    // An empty element passes for every plain kind, <integer/> included, with no text assigned.
    if (tag->empty) return value;
    auto content = text(name);
    if (!content) return std::unexpected(content.error());
    // Blanks belong to a string and are kept. For the other kinds they are layout: " 42 " in an
    // <integer> becomes "42", still as text and not checked to be a number.
    value.text = value.kind == Value::Kind::string ? std::move(*content) : std::string(trim_blanks(*content));
    return value;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Null means either that the key is absent or that this is not a dictionary. The result points
// into this value's own entries, so it must not be used after they change or go away. Parsed
// dictionaries hold no duplicate keys, so the first match is the only one.
const Value* Value::find(std::string_view key) const {
  if (kind != Kind::dict) return nullptr;
  for (const auto& entry : entries) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

base::Result<Value> parse(std::string_view document) {
  return Reader(document).document();
}

}  // namespace update::plist
