// What the macOS notification centre (UserNotifications) is asked and how its
// answers read, apart from the framework itself so both are tested here. The
// numbers are the framework's own enumeration values, which are part of its
// binary interface; the macOS backend passes them through unchanged.
//
// The Linux program does not use these: its notification service has no
// permission prompt and no in-front presentation of its own.
//
// Thread rules: pure functions and constants.
#pragma once

#include <cstdint>
#include <string_view>

namespace notices::macos {

// UNAuthorizationStatus.
enum class AuthorizationStatus : int64_t {
  not_determined = 0,
  denied = 1,
  authorized = 2,
  provisional = 3,
  ephemeral = 4,
};

// The permission text the page sees for an authorizationStatus: "default"
// while the user has not decided, "denied" when refused, "granted" for every
// other value (authorized, provisional, ephemeral, and any the system adds
// later: each of them lets a notification through in some form).
std::string_view status_text(int64_t authorization_status);

// True when a status counts as permission to show notifications.
bool counts_as_granted(int64_t authorization_status);

// UNAuthorizationOptions bits, and what the permission request asks for:
// alerts and sound, no badge.
inline constexpr uint64_t kAuthorizationOptionBadge = 1u << 0;
inline constexpr uint64_t kAuthorizationOptionSound = 1u << 1;
inline constexpr uint64_t kAuthorizationOptionAlert = 1u << 2;
uint64_t authorization_options();

// UNNotificationPresentationOptions bits, and the will-present answer: a
// notification that arrives while the program is in front is shown as a
// banner, kept in the list and played with its sound (if it has one); the
// badge is never touched.
inline constexpr uint64_t kPresentationOptionBadge = 1u << 0;
inline constexpr uint64_t kPresentationOptionSound = 1u << 1;
inline constexpr uint64_t kPresentationOptionList = 1u << 3;
inline constexpr uint64_t kPresentationOptionBanner = 1u << 4;
uint64_t will_present_options();

// Whether the notification centre may be asked at all: only when the program
// runs from an application bundle, whose path (NSBundle's bundlePath) ends in
// ".app". Asked outside one, the framework raises instead of answering.
bool runs_from_app_bundle(std::string_view bundle_path);

// The name under which the centre's delegate class is registered with the
// Objective-C runtime, once per process.
inline constexpr const char* kListenerClassName = "pellix_studio_desktop::notices::macos::Listener0.1.0";

}  // namespace notices::macos
