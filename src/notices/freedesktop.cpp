/*
 * Builds the arguments of a Notify call from a notice, and keeps a bounded map from server id to
 * link beside a queue of the same ids in order of age; both change under one mutex, so they hold
 * the same ids.
 */
#include "notices/freedesktop.h"

#include <algorithm>

namespace notices::freedesktop {

NotifyArguments notify_arguments(const std::string& app_name, const std::string& desktop_entry,
                                 const Notice& notice) {
  NotifyArguments arguments;
  arguments.app_name = app_name;
  arguments.desktop_entry = desktop_entry;
  arguments.summary = notice.title;
  arguments.body = notice.body;
  // Only the default action: a click on the notification itself.
  arguments.actions = {kDefaultAction, "Open"};
  if (notice.mute) {
    arguments.suppress_sound = true;
  } else {
    arguments.sound_name = kDefaultSound;
  }
  return arguments;
}

void Deliveries::remember(uint32_t server_id, std::string link) {
  std::lock_guard lock(mutex_);
  // A reused id gives up its old place first: with order 5, 6, remembering 5 again leaves 6, 5,
  // not 5 twice.
  if (links_.contains(server_id)) std::erase(order_, server_id);
  links_[server_id] = std::move(link);
  order_.push_back(server_id);
  while (order_.size() > capacity_) {
    links_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> Deliveries::link(uint32_t server_id) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find(server_id);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

void Deliveries::forget(uint32_t server_id) {
  std::lock_guard lock(mutex_);
  if (links_.erase(server_id) > 0) std::erase(order_, server_id);
}

size_t Deliveries::size() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

}  // namespace notices::freedesktop
