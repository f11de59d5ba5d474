// Timers whose clock only the test moves: advance() fires, on the calling
// thread, every timer whose time has come. Nothing waits for real.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "notices/timers.h"

namespace fake {

class ManualTimers final : public notices::Timers {
 public:
  Cancel after(std::chrono::milliseconds delay, std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    const int id = next_id_++;
    pending_[id] = Pending{now_ + delay, std::move(fire)};
    // The canceller refers to this object, so it must not be called after the timers are gone.
    // Cancelling a timer that already fired does nothing, since ids are not reused.
    return [this, id] {
      std::lock_guard inner(mutex_);
      pending_.erase(id);
    };
  }

  void advance(std::chrono::milliseconds by) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      // Due timers are collected in order of creation, not of due time.
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.at <= now_) {
          due.push_back(std::move(it->second.fire));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Runs after the lock is released, because a callback may set or cancel a timer, and locking
    // the same mutex again would deadlock.
    for (auto& fire : due) fire();
  }

  size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  struct Pending {
    std::chrono::milliseconds at;
    std::function<void()> fire;
  };
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  int next_id_ = 0;
  std::map<int, Pending> pending_;
};

}  // namespace fake
