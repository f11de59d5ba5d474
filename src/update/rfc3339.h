// RFC 3339 date-times with a numeric or "Z" offset, as update feeds write them.
// Thread rules: plain values and pure functions.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace update {

struct Timestamp {
  // The instant in UTC.
  std::chrono::sys_time<std::chrono::nanoseconds> utc;
  // The offset written in the text, in minutes east of UTC ("Z" is 0).
  int offset_minutes = 0;

  bool operator==(const Timestamp&) const = default;
};

// "2024-05-01T12:30:00Z", "2024-05-01t12:30:00.25+02:00", "2024-05-01 12:30:00-05:30".
// Fails with a message naming what is wrong.
base::Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace update
