/*
 * Decides whether a page may run a command, by joining two sets of data: manifests, fixed at
 * construction, and capabilities, which can be added later under the mutex. check() lets unguarded
 * commands through, then gathers the permissions of each capability that fits the window and URL.
 * A denial outweighs any number of grants, and a guarded command that no matching capability
 * grants is refused.
 */
#include "shell/permissions.h"

#include <algorithm>

#include "base/url.h"

namespace shell {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// The whole text has to match, and "*" may also match nothing or run across "/".
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for URL patterns.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes in one more character and matching resumes after it.
      // With "/a*c" and "/abcc" the star first takes "b", then "bc", so the final "c" ends both.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Authority::Authority(std::vector<Manifest> manifests) : manifests_(std::move(manifests)) {}

const Permission* Authority::find_permission(std::string_view identifier) const {
  for (const auto& manifest : manifests_) {
    for (const auto& permission : manifest.permissions) {
      if (permission.identifier == identifier) return &permission;
    }
  }
  return nullptr;
}

// Takes no lock: manifests_ does not change after construction. A command named only in a deny
// list is guarded too.
bool Authority::guards(std::string_view command) const {
  for (const auto& manifest : manifests_) {
    for (const auto& permission : manifest.permissions) {
      if (contains(permission.allow, command) || contains(permission.deny, command)) return true;
    }
  }
  return false;
}

base::Result<void> Authority::add_capability(Capability capability) {
  for (const auto& identifier : capability.permissions) {
    if (!find_permission(identifier)) {
      return base::fail("permission " + identifier + " not found in any manifest");
    }
  }
  // The duplicate search and the insertion share one lock, so two threads cannot both register the
  // same identifier.
  std::lock_guard lock(mutex_);
  for (const auto& existing : capabilities_) {
    if (existing.identifier == capability.identifier) {
      return base::fail(std::string("capability ") + capability.identifier + " is already registered");
    }
  }
  capabilities_.push_back(std::move(capability));
  return {};
}

// Reads no capability list itself; check() calls it with the mutex held, since `capability` refers
// into capabilities_.
bool Authority::matches(const Capability& capability, std::string_view label,
                        std::string_view page_url) const {
  if (!contains(capability.windows, "*") && !contains(capability.windows, label)) return false;
  // Compare on the parsed origin, never on raw text, so "https://cloud@evil/"
  // and similar spellings cannot pass for the cloud.
  auto url = base::Url::parse(page_url);
  if (!url) return false;
  const std::string origin = url->origin();
  // An opaque origin serialises as "null" and identifies no site, so it matches no capability.
  if (origin == "null") return false;
  const std::string normalised = origin + url->path();
  return std::any_of(capability.remote_urls.begin(), capability.remote_urls.end(),
                     [&](const std::string& pattern) {
                       auto scheme_end = pattern.find("://");
                       if (scheme_end == std::string::npos) return false;
                       auto path_start = pattern.find('/', scheme_end + 3);
                       std::string_view pattern_origin = std::string_view(pattern).substr(0, path_start);
                       if (pattern_origin != origin) return false;
                       std::string_view path_pattern = path_start == std::string::npos
                                                           ? std::string_view("/")
                                                           : std::string_view(pattern).substr(path_start);
                       return glob_match(path_pattern, std::string_view(normalised).substr(origin.size()));
                     });
}

base::Result<void> Authority::check(std::string_view command, std::string_view label,
                                    std::string_view page_url) const {
  if (!guards(command)) return {};
  bool allowed = false;
  bool denied = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& capability : capabilities_) {
      if (!matches(capability, label, page_url)) continue;
      for (const auto& identifier : capability.permissions) {
        const Permission* permission = find_permission(identifier);
        if (!permission) continue;
        // No early exit: a later capability may still deny what an earlier one allowed.
        allowed = allowed || contains(permission->allow, command);
        denied = denied || contains(permission->deny, command);
      }
    }
  }
  if (denied) return base::fail(std::string(command) + " denied on window " + std::string(label));
  if (!allowed) return base::fail(std::string(command) + " not allowed on window " + std::string(label));
  return {};
}

}  // namespace shell
