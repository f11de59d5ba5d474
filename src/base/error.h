// Results and errors shared by every module.
//
// An operation returns base::Result<T>: a value or a base::Error carrying one
// message. Errors the program raises itself carry a short lower-case code as
// their whole message ("cloud_window_missing"); errors passed on from a
// library or the system carry that library's text. Thread rules: plain values.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return base::fail("cloud_window_missing");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace base
