/*
 * Rebuilds the environment to hand to child processes. The current entries are copied without the
 * variables in kEngineOnly, and whatever the start environment held for those is then appended.
 * user_environment gathers both inputs, user_environment_from merges them, and
 * environment_pointers gives the result the form exec expects.
 */
#include "base/environment.h"

#include <array>
#include <fstream>
#include <iterator>
#include <optional>

extern char** environ;

namespace base {
namespace {

// What the program sets for its engine alone (shell/gtk: cache_folder.cpp,
// rendering.cpp).
constexpr std::array<std::string_view, 2> kEngineOnly = {"XDG_CACHE_HOME", "WEBKIT_DISABLE_COMPOSITING_MODE"};

// The '=' test keeps a longer name from matching: "XDG_CACHE_HOME_X=1" is no entry for
// "XDG_CACHE_HOME". An empty value still matches.
bool names(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The entry for `name` in a NUL-separated block, if any.
std::optional<std::string> entry_in(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const auto end = block.find('\0');
    // When no NUL is left, substr takes the whole rest, so an unterminated last entry is still
    // examined.
    const std::string_view entry = block.substr(0, end);
    if (names(entry, name)) return std::string(entry);
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> user_environment_from(const std::vector<std::string>& current,
                                               std::string_view start) {
  std::vector<std::string> entries;
  for (const auto& entry : current) {
    bool engine_only = false;
    for (auto name : kEngineOnly) engine_only = engine_only || names(entry, name);
    if (!engine_only) entries.push_back(entry);
  }
  for (auto name : kEngineOnly) {
    if (auto users = entry_in(start, name)) entries.push_back(std::move(*users));
  }
  return entries;
}

std::vector<std::string> user_environment() {
  std::vector<std::string> current;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) current.emplace_back(*entry);
  // The kernel's copy shows the environment from process start, so later setenv calls do not show
  // up in it.
  std::ifstream kept("/proc/self/environ", std::ios::binary);
  if (!kept) return current;
  const std::string start((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  return user_environment_from(current, start);
}

// The pointers lead into the strings themselves, so `entries` must not be changed or resized while
// they are in use.
std::vector<char*> environment_pointers(std::vector<std::string>& entries) {
  std::vector<char*> pointers;
  pointers.reserve(entries.size() + 1);
  for (auto& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace base
