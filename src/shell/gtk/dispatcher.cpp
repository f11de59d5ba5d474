#include "shell/gtk/dispatcher.h"

#include <glib.h>

#include <exception>
#include <utility>

#include "base/report.h"

namespace shell::gtk {

Dispatcher::Dispatcher() : main_thread_(std::this_thread::get_id()) {}

bool Dispatcher::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(fn));
  if (scheduled_) return true;
  // One idle source drains the whole queue; it keeps the dispatcher alive
  // until it has run, so a backend torn down meanwhile leaves no dangling
  // pointer in the main context.
  scheduled_ = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &Dispatcher::drain, new std::shared_ptr<Dispatcher>(shared_from_this()),
                        [](gpointer data) { delete static_cast<std::shared_ptr<Dispatcher>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

void Dispatcher::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // `dropped` is destroyed here, outside the lock: a function's captures may
  // post again on destruction.
}

int Dispatcher::drain(void* data) {
  (*static_cast<std::shared_ptr<Dispatcher>*>(data))->run_batch();
  return G_SOURCE_REMOVE;
}

void Dispatcher::run_batch() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    if (closed_) return;
    batch.swap(queue_);
  }
  // Work posted while this batch runs lands in a new source after it, so the
  // order of posting is kept.
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& error) {
      base::report("main_thread_task_failed", error.what());
    } catch (...) {
      base::report("main_thread_task_failed", "unknown exception");
    }
  }
}

}  // namespace shell::gtk
