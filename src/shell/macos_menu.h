// The macOS menu bar's decisions, apart from AppKit so they are tested here:
// the usual menu bar as data, the action each predefined entry sends, and the
// "CmdOrCtrl+R" accelerator notation read into an NSMenuItem's key equivalent
// and modifier mask. The numbers are AppKit's own (NSEventModifierFlags and
// the function-key characters of NSEvent.h), part of its binary interface.
//
// The Linux program does not use these; the macOS backend does.
//
// Thread rules: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/types.h"

namespace shell::macos {

// NSEventModifierFlags bits.
inline constexpr uint64_t kModifierShift = 1ull << 17;
inline constexpr uint64_t kModifierControl = 1ull << 18;
inline constexpr uint64_t kModifierOption = 1ull << 19;
inline constexpr uint64_t kModifierCommand = 1ull << 20;

// What an NSMenuItem is given: keyEquivalent (UTF-8) and keyEquivalentModifierMask.
struct KeyEquivalent {
  std::string key;
  uint64_t modifiers = 0;
  bool operator==(const KeyEquivalent&) const = default;
};

// Reads the accelerator notation: modifiers and a key joined by "+", the key
// last ("CmdOrCtrl+Shift+Z", "CmdOrCtrl+=", "CmdOrCtrl+Plus", "CmdOrCtrl++",
// "F11"). CmdOrCtrl, Cmd, Command, Super and Meta are the Command key; Ctrl
// and Control the Control key; Alt and Option the Option key. A letter is
// given in lower case, since AppKit reads an upper-case key equivalent as
// Shift and that letter. Fails with "menu_accelerator_invalid".
base::Result<KeyEquivalent> key_equivalent(std::string_view accelerator);

// The action message a predefined entry sends up the responder chain ("quit"
// is terminate:, "copy" is copy:, ...); nullopt for a command macOS has not.
std::optional<std::string_view> predefined_action(std::string_view command);

// The usual macOS menu bar, predefined entries only: the application menu
// (titled `app_name`), File, Edit (without it no Command-C or Command-V
// reaches the web view), View and Window.
Menu default_menu(std::string_view app_name);

}  // namespace shell::macos
