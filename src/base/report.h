// One-line reports on standard error, the program's only log.
//
// Each line goes out in a single write(2), so lines from different threads
// never interleave. A message may carry anything (a feed's text, a server's
// reason phrase), so control characters are written escaped: one report is
// always exactly one line. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes "code: message\n", with control characters escaped.
void report(std::string_view code, std::string_view message);
inline void report(std::string_view code, const Error& error) {
  report(code, error.message());
}

// Writes a warning that stands alone on its line: "code\n".
void warn(std::string_view code);

// `text` with its control characters (below 0x20, and 0x7F) written as
// "\n", "\r", "\t" or "\xHH", so that the text holds no line break.
std::string escape_controls(std::string_view text);

}  // namespace base
