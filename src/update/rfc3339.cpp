/*
 * Turns date-time text into a UTC instant plus its written offset. Date and time sit at fixed
 * positions; from index 19 a cursor passes the optional fraction and the required offset, and must
 * stop exactly at the end of the text. The first check that fails returns an error quoting the
 * whole input.
 */
#include "update/rfc3339.h"

#include <cstdint>
#include <optional>
#include <string>

namespace update {
namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, size_t pos, size_t count) {
  // Text that is too short gives nullopt, so callers may index separators that lie before digits
  // read successfully.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_separator(char c) {
  return c == 'T' || c == 't' || c == ' ';
}

base::Result<Timestamp> invalid(std::string_view text, std::string_view why) {
  return base::fail("invalid RFC 3339 date-time `" + std::string(text) + "`: " + std::string(why));
}

}  // namespace

base::Result<Timestamp> parse_rfc3339(std::string_view text) {
  // date-fullyear "-" date-month "-" date-mday
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  // The digit results are tested first: a day read at 8 and 9 proves that indexes 4 and 7 exist.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return invalid(text, "bad date");
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return invalid(text, "no such day");

  // time-hour ":" time-minute ":" time-second
  if (text.size() < 19 || !is_separator(text[10])) return invalid(text, "missing time");
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return invalid(text, "bad time");
  // 60 is a leap second.
  if (*hour > 23 || *minute > 59 || *second > 60) return invalid(text, "time out of range");

  // time-secfrac: one or more digits; we keep nanoseconds and drop the rest.
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    // Weight of the first digit in nanoseconds: ".25" adds 200,000,000 and 50,000,000. After nine
    // digits it is 0, so further ones are consumed but add nothing.
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return invalid(text, "empty fraction of a second");
  }

  // time-offset: "Z" / time-numoffset
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    auto off_hour = digits(text, pos + 1, 2);
    auto off_minute = digits(text, pos + 4, 2);
    if (!off_hour || !off_minute || text[pos + 3] != ':' || *off_hour > 23 || *off_minute > 59) {
      return invalid(text, "bad offset");
    }
    // The sign covers hours and minutes together: "-05:30" gives -330.
    offset = (*off_hour * 60 + *off_minute) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return invalid(text, "missing offset");
  }
  if (pos != text.size()) return invalid(text, "trailing characters");

  // Second 60 carries over, so 23:59:60 becomes 00:00:00 of the next day. Subtracting the offset
  // gives UTC: 12:30 at +02:00 is 10:30.
  auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + nanoseconds(nanos);
  return Timestamp{local - minutes(offset), offset};
}

}  // namespace update
