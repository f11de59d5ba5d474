/*
 * Checks the exact bytes that report and warn write to standard error: one line per call, whole at
 * any tested length, with control characters escaped. Each test passes a callable to
 * capture_stderr, which redirects the descriptor itself and therefore sees output however it is
 * written.
 */
#include "base/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs `write` with standard error sent into a pipe and returns what came out.
std::string capture_stderr(const std::function<void()>& write) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  // Nothing reads the pipe until this returns, so the output must fit in the pipe's buffer or the
  // write blocks. The extra write end is already closed, and restoring standard error closes the
  // last one; otherwise the read loop would never see the end.
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Report, WritesOneLinePerCall) {
  struct Case {
    std::function<void()> write;
    std::string line;
  };
  // An empty message keeps the colon and space, while warn prints its code alone.
  const std::vector<Case> cases = {
      {[] { base::report("update_failed", "Invalid padding"); }, "update_failed: Invalid padding\n"},
      {[] { base::report("cloud_window_failed", base::Error("cloud_window_missing")); },
       "cloud_window_failed: cloud_window_missing\n"},
      {[] { base::report("open_link_failed", ""); }, "open_link_failed: \n"},
      {[] { base::warn("cloud_sign_in_cookie_missing"); }, "cloud_sign_in_cookie_missing\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_stderr(c.write), c.line);
}

TEST(Report, KeepsLongMessagesWhole) {
  // Far longer than a typical fixed line buffer, so a cut would show.
  const std::string message(10000, 'x');
  EXPECT_EQ(capture_stderr([&] { base::report("update_failed", message); }),
            "update_failed: " + message + "\n");
}

TEST(Report, ControlCharactersNeverSplitTheLine) {
  // Whatever a feed or a server sent ends up escaped: one failure, one line.
  struct Case {
    std::string message;
    std::string line;
  };
  // Newline, carriage return and tab get short escapes, other controls two hex digits. Backslashes
  // and UTF-8 bytes pass through unchanged. The explicit length of 19 keeps the text after the
  // embedded zero byte.
  const std::vector<Case> cases = {
      {"bad date \"2026-01-01\nT00:00\"", "update_failed: bad date \"2026-01-01\\nT00:00\"\n"},
      {"404 Not\r\nFound", "update_failed: 404 Not\\r\\nFound\n"},
      {"tab\there", "update_failed: tab\\there\n"},
      {std::string("nul\0bell\a esc\x1b del\x7f", 19),
       "update_failed: nul\\x00bell\\x07 esc\\x1b del\\x7f\n"},
      {"caf\xc3\xa9 \\ stays", "update_failed: caf\xc3\xa9 \\ stays\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_stderr([&] { base::report("update_failed", c.message); }), c.line);
  }
  EXPECT_EQ(capture_stderr([] { base::warn("odd\nwarning"); }), "odd\\nwarning\n");
  // The escaping function on its own adds no line end.
  EXPECT_EQ(base::escape_controls("a\x01\nb"), "a\\x01\\nb");
}

}  // namespace
