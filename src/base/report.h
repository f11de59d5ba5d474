// One-line reports on standard error, the program's only log.
//
// Each line goes out in a single write(2), so lines from different threads
// never interleave. Safe to call from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// Writes "code: message\n".
void report(std::string_view code, std::string_view message);
inline void report(std::string_view code, const Error& error) { report(code, error.message()); }

// Writes a warning that stands alone on its line: "code\n".
void warn(std::string_view code);

}  // namespace base
