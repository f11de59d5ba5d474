// Capability-based permissions for host commands called by pages.
//
// Manifests declare permissions ("allow-x" / "deny-x", each naming commands).
// A command named by any manifest is guarded: a page may call it only when a
// capability matching its window and page URL grants an allowing permission
// and none denies it. Commands no manifest names are not guarded here (the
// command handler answers them, or the unknown-command error does).
// Thread rules: Authority is safe to use from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace shell {

struct Permission {
  std::string identifier;  // "allow-notice-show"
  std::string description;
  std::vector<std::string> allow;  // commands it allows
  std::vector<std::string> deny;   // commands it denies
};

struct Manifest {
  std::string name;  // the facility it belongs to ("app", "window", ...)
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;  // permission identifiers of its default set
};

struct Capability {
  std::string identifier;
  std::string description;
  // Remote URL patterns: a scheme://host[:port] origin followed by a path
  // pattern in which "*" matches any run of characters ("https://x.example/*").
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;      // window labels; "*" for every window
  std::vector<std::string> permissions;  // permission identifiers, without prefix
};

class Authority {
 public:
  Authority() = default;
  explicit Authority(std::vector<Manifest> manifests);

  // Adds a capability at run time. Fails when it names a permission that no
  // manifest declares, or when its identifier is already taken.
  base::Result<void> add_capability(Capability capability);

  // Whether `command`, called by the page at `page_url` in window `label`,
  // may run. Fails with the refusal text when it may not.
  base::Result<void> check(std::string_view command, std::string_view label, std::string_view page_url) const;

  // True when some manifest names `command`, i.e. when the check guards it.
  bool guards(std::string_view command) const;

 private:
  const Permission* find_permission(std::string_view identifier) const;
  bool matches(const Capability& capability, std::string_view label, std::string_view page_url) const;

  std::vector<Manifest> manifests_;
  mutable std::mutex mutex_;
  std::vector<Capability> capabilities_;
};

// Matches `text` against a pattern whose "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
