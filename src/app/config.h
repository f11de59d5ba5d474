// The program's built-in configuration: identity, icons, the updater's key
// and the permissions of its page commands. Nothing is read at run time.
#pragma once

#include "pellix/settings.h"
#include "shell/app.h"

namespace app {

inline constexpr const char* kProductName = "Pellix Studio";
inline constexpr const char* kVersion = pellix::settings::version;
inline constexpr const char* kPackageName = "pellix-studio-desktop";

// The manifest guarding the four page commands: one allow- and one
// deny-permission per command, and no default set.
shell::Manifest command_manifest();

// Materialises the whole context. Throws when the built-in version is not a
// semantic version (a broken build, caught by start-up).
shell::Context make_context();

}  // namespace app
