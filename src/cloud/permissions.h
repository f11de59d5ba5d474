// Which page of a studio window may have what: the clipboard and the
// camera, microphone and screen for the cloud origin's pages only, the media
// after the user said yes; nothing else for anyone.
// One per window; main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "shell/types.h"

namespace cloud {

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
