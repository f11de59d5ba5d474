// What the desktop's notification service (org.freedesktop.Notifications on
// the session bus) is told and what the program remembers about it, apart
// from the bus itself so it can be checked without one.
//
// The desktop has no permission prompt: the service either answers or it does
// not. A click is the service's "default" action on a notification, reported
// by its server-side id only, so the program keeps the link of each
// notification it delivered until the service says it is closed.
//
// Thread rules: notify_arguments is pure; Deliveries is safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "notices/center.h"

namespace notices::freedesktop {

inline constexpr const char* kService = "org.freedesktop.Notifications";
inline constexpr const char* kPath = "/org/freedesktop/Notifications";
inline constexpr const char* kInterface = "org.freedesktop.Notifications";
inline constexpr const char* kDefaultAction = "default";
// The sound theme's name for the sound a new message makes.
inline constexpr const char* kDefaultSound = "message-new-instant";

// The arguments of Notify, hints reduced to the sound and the sender.
struct NotifyArguments {
  std::string app_name;
  // Hint "desktop-entry": the program's .desktop file name without ".desktop"
  // (its identifier), by which the desktop groups its notifications under it
  // and shows its icon and per-program settings. Left out when empty.
  std::string desktop_entry;
  uint32_t replaces_id = 0;  // never replace: every notice is a notification of its own
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;       // key, label, key, label...
  bool suppress_sound = false;            // hint "suppress-sound"
  std::optional<std::string> sound_name;  // hint "sound-name"
  int32_t expire_timeout = -1;            // the service's own default
};

NotifyArguments notify_arguments(const std::string& app_name, const std::string& desktop_entry,
                                 const Notice& notice);

// The notifications this program delivered and not yet seen closed: server
// id to link, the oldest forgotten first beyond `capacity`.
class Deliveries {
 public:
  explicit Deliveries(size_t capacity = 512) : capacity_(capacity) {}
  void remember(uint32_t server_id, std::string link);
  std::optional<std::string> link(uint32_t server_id) const;
  void forget(uint32_t server_id);
  size_t size() const;

 private:
  size_t capacity_;
  mutable std::mutex mutex_;
  std::map<uint32_t, std::string> links_;
  std::deque<uint32_t> order_;  // oldest first
};

}  // namespace notices::freedesktop
