#include "notices/timers.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <memory>

namespace notices {

Timers::Cancel RuntimeTimers::after(std::chrono::milliseconds delay, std::function<void()> fire) {
  // The runtime has several threads: the timer's own strand keeps the wait
  // and a cancel from another thread from touching it at the same time.
  auto strand = asio::make_strand(runtime_);
  auto timer = std::make_shared<asio::steady_timer>(strand, delay);
  timer->async_wait([timer, fire = std::move(fire)](const std::error_code& error) {
    if (!error) fire();
  });
  return [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
}

}  // namespace notices
