// Case rules of ASCII for protocol and notation text (header names, host
// names, accelerator names): only 'A' to 'Z' change, whatever the process's
// locale (the GTK backend sets the user's), so the bytes of UTF-8 text pass
// through untouched.
// Thread rules: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace base {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with every ASCII capital letter in lower case.
std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are the same text once ASCII capitals are in lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace base
