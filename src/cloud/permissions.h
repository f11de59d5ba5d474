// Which page of a studio window may have what: the clipboard, the camera,
// microphone and screen, and the files the user drops on it, for the cloud
// origin's pages only, the media after the user said yes; nothing else for
// anyone.
// One per window; main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/types.h"

namespace cloud {

// What one drop may hand a page: how many files, how many bytes in all.
inline constexpr size_t kMaxDroppedFiles = 256;
inline constexpr uint64_t kMaxDroppedBytes = uint64_t{512} << 20;

class PagePermissions {
 public:
  // `origin`: the cloud origin's serialisation; `product`: the program's
  // name, as the prompt calls it.
  PagePermissions(std::string origin, std::string product)
      : origin_(std::move(origin)), product_(std::move(product)) {}

  // The answer to `request`: allow, deny, or ask the user (with the question).
  shell::PermissionDecision decide(const shell::PermissionRequest& request) const;
  // The user's answer to a question decide() asked: a yes holds for the
  // window's life, a no for the document that asked.
  void answered(const shell::PermissionRequest& request, bool allowed);
  // The window was closed: the next request is asked again.
  void forget();
  // Files dropped on the window's page: the regular ones go to a page of the
  // cloud origin, as long as they are few and small enough to be handed over
  // whole (the page holds them in memory); a folder stays the user's. The
  // page that could have them may know they come while they are dragged.
  shell::DropDecision decide_drop(const shell::FileDrop& drop) const;

 private:
  // Devices as bits: camera, microphone, screen.
  static unsigned devices_of(const shell::PermissionRequest& request);

  std::string origin_;
  std::string product_;
  unsigned allowed_ = 0;
  unsigned denied_ = 0;
  uint64_t denied_document_ = 0;
};

// "Pellix Studio wants to use your camera and microphone", and the like.
std::string media_question(const std::string& product, const shell::PermissionRequest& request);

}  // namespace cloud
