// UTF-8 checks for text that arrives as bytes (loopback requests, file names
// proposed by the web view). Thread rules: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace cloud {

// Index of the first byte that does not begin a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF are not), or
// nullopt when the whole text is well formed.
std::optional<size_t> first_invalid_utf8(std::string_view text);

}  // namespace cloud
