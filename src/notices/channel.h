// One-shot channels between the notification centre's answers and the tasks
// that wait for them.
//
// The centre answers later, on a thread of its own choosing; the task waits on
// the async runtime with a deadline. make_channel() gives a Sender, which the
// centre's callback keeps, and a Receiver, which the task waits on. A Sender
// dropped without sending closes the channel, so a request that never reached
// the system ends its wait at once. Only the first of value, close and
// deadline counts; a value sent after the waiter gave up goes nowhere.
//
// Thread rules: a Sender and a Receiver may each be used from any thread, and
// from different threads at once.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "notices/timers.h"

namespace notices {

// The value of a channel that only says "it happened".
struct Signal {};

namespace detail {

template <typename T>
struct Slot {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;    // the sender is gone without a value
  bool finished = false;  // the waiter has had its answer
  std::move_only_function<void(std::optional<T>)> waiter;
  Timers::Cancel cancel_deadline;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { finish(std::nullopt); }

  // Sends the value; a sender sends at most once, later calls do nothing.
  void send(T value) { finish(std::optional<T>(std::move(value))); }

 private:
  void finish(std::optional<T> value) {
    auto slot = std::move(slot_);
    if (!slot) return;
    std::move_only_function<void(std::optional<T>)> waiter;
    Timers::Cancel cancel;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->finished) return;
      if (!slot->waiter) {
        if (value) {
          slot->value = std::move(value);
        } else {
          slot->closed = true;
        }
        return;
      }
      slot->finished = true;
      waiter = std::exchange(slot->waiter, nullptr);
      cancel = std::exchange(slot->cancel_deadline, nullptr);
    }
    // Called outside the lock: neither may come back into this slot.
    if (cancel) cancel();
    waiter(std::move(value));
  }

  std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  // Waits at most `limit` (measured by `timers`, which must outlive the wait)
  // for the value. Gives nullopt when the limit passes first or the channel
  // closes without a value.
  asio::awaitable<std::optional<T>> wait(Timers& timers, std::chrono::milliseconds limit) const {
    // The initiation is a named local: g++ 12 mishandles temporaries that
    // live across a co_await.
    auto initiation = [slot = slot_, &timers, limit](auto handler) {
      start_wait(slot, timers, limit, std::move(handler));
    };
    std::optional<T> value =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
            std::move(initiation), asio::use_awaitable);
    co_return value;
  }

 private:
  template <typename Handler>
  static void start_wait(const std::shared_ptr<detail::Slot<T>>& slot, Timers& timers,
                         std::chrono::milliseconds limit, Handler handler) {
    // The answer may come on any thread; the waiting task resumes on its own executor.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    std::move_only_function<void(std::optional<T>)> deliver =
        [handler = std::move(handler), work = std::move(work)](std::optional<T> value) mutable {
          asio::post(work.get_executor(), [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
          work.reset();
        };
    {
      std::unique_lock lock(slot->mutex);
      if (slot->value || slot->closed) {
        slot->finished = true;
        auto value = std::exchange(slot->value, std::nullopt);
        lock.unlock();
        deliver(std::move(value));
        return;
      }
      slot->waiter = std::move(deliver);
    }
    auto cancel = timers.after(limit, [slot] { expire(slot); });
    std::unique_lock lock(slot->mutex);
    if (slot->finished) {
      lock.unlock();
      cancel();
      return;
    }
    slot->cancel_deadline = std::move(cancel);
  }

  static void expire(const std::shared_ptr<detail::Slot<T>>& slot) {
    std::move_only_function<void(std::optional<T>)> waiter;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->finished || !slot->waiter) return;
      slot->finished = true;
      waiter = std::exchange(slot->waiter, nullptr);
      slot->cancel_deadline = nullptr;
    }
    waiter(std::nullopt);
  }

  std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto slot = std::make_shared<detail::Slot<T>>();
  return {Sender<T>(slot), Receiver<T>(slot)};
}

}  // namespace notices
