// Deadlines for waits on the notification centre, behind an interface so that
// tests can move time by hand instead of sleeping.
// Thread rules: `after` and the cancel function it returns may be called from
// any thread; `fire` runs on a thread of the implementation's choosing.
#pragma once

#include <chrono>
#include <functional>

namespace asio {
class io_context;
}

namespace notices {

class Timers {
 public:
  using Cancel = std::function<void()>;
  virtual ~Timers() = default;
  // Calls `fire` once `delay` has passed, unless the returned function is
  // called first.
  virtual Cancel after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
};

// Timers on the program's async runtime.
class RuntimeTimers final : public Timers {
 public:
  explicit RuntimeTimers(asio::io_context& runtime) : runtime_(runtime) {}
  Cancel after(std::chrono::milliseconds delay, std::function<void()> fire) override;

 private:
  asio::io_context& runtime_;
};

}  // namespace notices
