/*
 * Writes diagnostics to standard error, bypassing stdio. report and warn escape their text and
 * build the complete line, newline included, before write_line hands it to the kernel in one
 * piece.
 */
#include "base/report.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {
namespace {

void write_line(const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  // A pipe takes lines up to PIPE_BUF atomically in one write; longer ones
  // may be split by the kernel, but we never split them ourselves.
  while (left > 0) {
    // A write may accept fewer bytes than offered, and the loop then goes on with the rest. An
    // interrupted call is retried; on another error the remainder is dropped, since there is
    // nowhere left to report it.
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test for
    // control characters. As an example of escaping, 0x1B becomes "\x1b".
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

void report(std::string_view code, std::string_view message) {
  std::string line;
  line.reserve(code.size() + message.size() + 3);
  append_escaped(line, code);
  line.append(": ");
  append_escaped(line, message);
  line.push_back('\n');
  write_line(line);
}

void warn(std::string_view code) {
  std::string line;
  append_escaped(line, code);
  line.push_back('\n');
  write_line(line);
}

}  // namespace base
