// The shared record behind the studio windows and the sign-in.
//
// Created once by cloud::window::open and shared by reference counting: every
// window's navigation handler holds it, as do a running sign-in task and a
// pending request for an extra window. Immutable apart from `window_serial`
// (atomic) and `sign_in_task` (behind its mutex). Thread rules: safe to share.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/app.h"

namespace cloud {

// A running sign-in that a newer one can abort.
class SignInTask {
 public:
  virtual ~SignInTask() = default;
  // Asks the task to stop at its next suspension point; it then releases its
  // loopback listener and reports nothing.
  virtual void abort() = 0;
};

struct Cloud {
  Cloud(shell::AppHandle app_handle, std::string origin_text, std::filesystem::path downloads_dir)
      : app(std::move(app_handle)), origin(std::move(origin_text)), downloads(std::move(downloads_dir)) {}

  // The application handle: builds windows, finds them, posts to the main thread.
  const shell::AppHandle app;
  // ASCII serialisation of the cloud origin ("https://studio.example", no
  // trailing slash). Every origin test compares against it byte for byte.
  const std::string origin;
  // The user's Downloads folder, resolved once.
  const std::filesystem::path downloads;

  // The newest sign-in task; replaced (never cleared) by a later sign-in.
  std::mutex sign_in_mutex;
  std::shared_ptr<SignInTask> sign_in_task;

  // Serial numbers of extra windows: studio-1, studio-2, ...
  std::atomic<uint64_t> window_serial{0};
};

}  // namespace cloud
