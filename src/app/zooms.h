// Zoom factor per window label, behind a lock that remembers a holder that
// failed: once a holder's code has thrown while holding it, the map may be
// half-updated, so it is never trusted again. Main thread in practice; safe
// from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/error.h"

namespace app {

inline constexpr const char* kZoomPoisoned = "view_zoom_owner_poisoned";

class Zooms {
 public:
  using Map = std::map<std::string, double>;

  // Runs `fn(map)` with the lock held and returns what it returns. Fails with
  // "view_zoom_owner_poisoned" without running it when a former holder threw;
  // when `fn` throws, the record becomes poisoned and the exception goes on.
  template <typename F>
  auto with_lock(F&& fn) -> base::Result<std::invoke_result_t<F, Map&>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return base::fail(kZoomPoisoned);
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, Map&>>) {
        fn(map_);
        return {};
      } else {
        return fn(map_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  Map map_;
};

}  // namespace app
