// The main-thread queue behind Backend::post.
//
// Work posted from any thread runs on the GLib default main context, in the
// order it was posted, whether it was posted from the main thread or not.
// After close() (the event loop has ended) posting fails and nothing queued
// runs. Thread rules: post() and on_main_thread() from any thread; close()
// on the main thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace shell::gtk {

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // The calling thread becomes the main thread.
  Dispatcher();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  bool post(std::function<void()> fn);
  // Drops what is queued and refuses later posts.
  void close();
  // Marks that the event loop has been asked to end: queued work still runs,
  // but work that only makes sense while the program goes on can check this.
  void wind_down() { winding_down_ = true; }
  bool winding_down() const { return winding_down_; }

 private:
  static int drain(void* data);
  void run_batch();

  const std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::atomic<bool> winding_down_{false};
};

}  // namespace shell::gtk
