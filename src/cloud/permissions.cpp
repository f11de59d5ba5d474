/*
 * Decides what a page may have by checking that its URL parses to the window's origin, then, for
 * media, comparing the devices wanted with the bits remembered from earlier answers. decide() only
 * reads those bits; answered() must be called with the user's reply for it to count, and forget()
 * clears them. Drops pass the same origin check but use no remembered state.
 */
#include "cloud/permissions.h"

#include <vector>

#include "base/url.h"

namespace cloud {
namespace {

constexpr unsigned kCamera = 1;
constexpr unsigned kMicrophone = 2;
constexpr unsigned kScreen = 4;

using Answer = shell::PermissionDecision::Answer;

bool on_origin(const std::string& url, const std::string& origin) {
  auto parsed = base::Url::parse(url);
  return parsed && parsed->origin() == origin;
}

}  // namespace

unsigned PagePermissions::devices_of(const shell::PermissionRequest& request) {
  return (request.camera ? kCamera : 0) | (request.microphone ? kMicrophone : 0) |
         (request.screen ? kScreen : 0);
}

shell::PermissionDecision PagePermissions::decide(const shell::PermissionRequest& request) const {
  using Kind = shell::PermissionRequest::Kind;
  if (!on_origin(request.url, origin_)) return {};
  switch (request.kind) {
    case Kind::clipboard_read:
      // The engine asks only within a user's gesture; the page reads what
      // the user could paste into it with the keyboard anyway. A gesture in
      // a frame is the frame's, which may be of any origin.
      if (!request.input_in_top_frame) return {};
      return {.answer = Answer::allow};
    case Kind::media: {
      const unsigned wanted = devices_of(request);
      if (wanted == 0) return {};
      // Every wanted device must already be granted: with camera (1) granted, camera plus
      // microphone (3) leaves 2, so the user is asked.
      if ((wanted & ~allowed_) == 0) return {.answer = Answer::allow};
      // One refused device refuses the whole request without a prompt, but only for the document
      // that was refused.
      if (request.document == denied_document_ && (wanted & denied_) != 0) return {};
      return {.answer = Answer::ask, .question = media_question(product_, request)};
    }
    case Kind::geolocation:
    case Kind::notifications:
    case Kind::midi:
    case Kind::other:
      break;
  }
  return {};
}

void PagePermissions::answered(const shell::PermissionRequest& request, bool allowed) {
  if (request.kind != shell::PermissionRequest::Kind::media) return;
  const unsigned devices = devices_of(request);
  if (allowed) {
    allowed_ |= devices;
    return;
  }
  // Refusals belong to one document, so another document's bits are dropped before the new ones
  // are added.
  if (request.document != denied_document_) denied_ = 0;
  denied_document_ = request.document;
  denied_ |= devices;
}

void PagePermissions::forget() {
  // denied_document_ can stay: with denied_ at zero it matches nothing.
  allowed_ = 0;
  denied_ = 0;
}

shell::DropDecision PagePermissions::decide_drop(const shell::FileDrop& drop) const {
  if (!on_origin(drop.url, origin_) || drop.files.empty()) return {};
  size_t count = 0;
  // Never exceeds kMaxDroppedBytes, so the subtraction below cannot underflow; a total of exactly
  // the limit passes.
  uint64_t bytes = 0;
  for (const auto& file : drop.files) {
    if (!file.regular) continue;
    ++count;
    // Compared before adding: sizes near the type's end never wrap around.
    if (file.size > kMaxDroppedBytes - bytes) return {.announce = true, .error = "file_drop_too_large"};
    bytes += file.size;
  }
  if (count == 0) return {.announce = true, .error = "file_drop_not_files"};
  if (count > kMaxDroppedFiles) return {.announce = true, .error = "file_drop_too_many"};
  return {.deliver = true, .announce = true};
}

// Needs at least one device, which decide() ensures; camera and screen give "use your camera and
// share your screen".
std::string media_question(const std::string& product, const shell::PermissionRequest& request) {
  std::string devices;
  if (request.camera) devices = "camera";
  if (request.microphone) devices += devices.empty() ? "microphone" : " and microphone";
  std::string wish;
  if (!devices.empty()) wish = "use your " + devices;
  if (request.screen) wish += wish.empty() ? "share your screen" : " and share your screen";
  return product + " wants to " + wish;
}

}  // namespace cloud
