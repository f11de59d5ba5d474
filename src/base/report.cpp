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
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void report(std::string_view code, std::string_view message) {
  std::string line;
  line.reserve(code.size() + message.size() + 3);
  line.append(code).append(": ").append(message).push_back('\n');
  write_line(line);
}

void warn(std::string_view code) {
  std::string line(code);
  line.push_back('\n');
  write_line(line);
}

}  // namespace base
