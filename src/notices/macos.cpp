/*
 * Translates the framework's raw status numbers into permission text and puts together its option
 * bit masks.
 */
#include "notices/macos.h"

#include "notices/center.h"

namespace notices::macos {

std::string_view status_text(int64_t authorization_status) {
  switch (static_cast<AuthorizationStatus>(authorization_status)) {
    case AuthorizationStatus::not_determined:
      return kDefault;
    case AuthorizationStatus::denied:
      return kDenied;
    default:
      return kGranted;
  }
}

bool counts_as_granted(int64_t authorization_status) {
  return status_text(authorization_status) == kGranted;
}

uint64_t authorization_options() {
  return kAuthorizationOptionAlert | kAuthorizationOptionSound;
}

uint64_t will_present_options() {
  // 2 + 8 + 16 = 26.
  return kPresentationOptionSound | kPresentationOptionList | kPresentationOptionBanner;
}

bool runs_from_app_bundle(std::string_view bundle_path) {
  // The path must end exactly so: "/A/B.app" passes, while "/A/B.app/" with its trailing slash
  // does not.
  return bundle_path.size() > 3 && bundle_path.ends_with(".app");
}

}  // namespace notices::macos
