/*
 * Turns accelerator text into a key string and a modifier mask, and holds the tables behind the
 * predefined menu entries. key_equivalent() splits off the key first, resolves it through
 * key_of(), then reads the remaining text as modifiers; one unknown part fails the whole
 * accelerator. The default menu is plain data: its command names have to be found by
 * predefined_action(), and its accelerators have to follow the notation key_equivalent() reads.
 * Nothing here keeps state between calls.
 */
#include "shell/macos_menu.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/ascii.h"

namespace shell::macos {
namespace {

// Handles just the two ranges its callers pass: ASCII as one byte, and code points that need
// exactly three bytes. U+F700 becomes EF 9C 80. A code from 0x80 to 0x7FF would need a two-byte
// branch first.
std::string utf8(uint32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else {  // AppKit's function keys, U+F700 to U+F8FF
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// The comparison is exact, so the caller lower-cases the name beforehand.
std::optional<uint64_t> modifier_named(const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 11> kModifiers{{
      {"cmdorctrl", kModifierCommand},
      {"commandorcontrol", kModifierCommand},
      {"cmd", kModifierCommand},
      {"command", kModifierCommand},
      {"super", kModifierCommand},
      {"meta", kModifierCommand},
      {"ctrl", kModifierControl},
      {"control", kModifierControl},
      {"alt", kModifierOption},
      {"option", kModifierOption},
      {"shift", kModifierShift},
  }};
  for (const auto& [text, mask] : kModifiers) {
    if (name == text) return mask;
  }
  return std::nullopt;
}

// The key equivalent of a named key: a control character, or one of AppKit's
// function-key characters (NSUpArrowFunctionKey and its neighbours).
std::optional<std::string> key_named(const std::string& name) {
  static constexpr std::array<std::pair<std::string_view, uint32_t>, 19> kKeys{{
      {"plus", '+'},      {"minus", '-'},       {"space", ' '},    {"tab", '\t'},    {"backspace", 0x08},
      {"delete", 0xF728}, {"insert", 0xF727},   {"return", '\r'},  {"enter", '\r'},  {"up", 0xF700},
      {"down", 0xF701},   {"left", 0xF702},     {"right", 0xF703}, {"home", 0xF729}, {"end", 0xF72B},
      {"pageup", 0xF72C}, {"pagedown", 0xF72D}, {"escape", 0x1B},  {"esc", 0x1B},
  }};
  for (const auto& [text, code] : kKeys) {
    if (name == text) return utf8(code);
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // One or two digits are certain here, so std::stoi can neither throw nor overflow. "f5" gives
    // 0xF704 + 4 = U+F708; "f0" and "f25" fall through to nullopt.
    const int number = std::stoi(name.substr(1));
    // NSF1FunctionKey is U+F704; the notation goes to F24.
    if (number >= 1 && number <= 24) return utf8(0xF704 + static_cast<uint32_t>(number - 1));
  }
  return std::nullopt;
}

std::optional<std::string> key_of(std::string_view text) {
  if (text.size() == 1) {
    const auto c = static_cast<unsigned char>(text[0]);
    // Control bytes, DEL and lone non-ASCII bytes are refused; a literal space passes. Longer
    // text, including a multi-byte character, is looked up by name instead.
    if (c < 0x20 || c >= 0x7f) return std::nullopt;
    return std::string(1, base::ascii_lower(text[0]));
  }
  return key_named(base::ascii_lower(text));
}

}  // namespace

base::Result<KeyEquivalent> key_equivalent(std::string_view accelerator) {
  // The key is what follows the last "+", except that a trailing "++" (or a
  // lone "+") names the plus key itself.
  std::string_view rest = accelerator;
  std::string_view key_text;
  if (rest.ends_with("++") || rest == "+") {
    key_text = "+";
    // Takes off the key's own plus and leaves the separator: "CmdOrCtrl++" becomes "CmdOrCtrl+",
    // and a lone "+" becomes empty.
    rest.remove_suffix(1);
  } else {
    const auto plus = rest.rfind('+');
    key_text = plus == std::string_view::npos ? rest : rest.substr(plus + 1);
    // The separator stays in `rest`, because the loop below expects a "+" after each modifier.
    // Text ending in a single "+", such as "Ctrl+", yields an empty key, which key_of() rejects.
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(0, plus + 1);
  }
  auto key = key_of(key_text);
  if (!key) return base::fail("menu_accelerator_invalid");
  KeyEquivalent equivalent{std::move(*key), 0};
  // `rest` is now "" or "Mod+Mod+".
  size_t start = 0;
  while (start < rest.size()) {
    const auto plus = rest.find('+', start);
    if (plus == std::string_view::npos) return base::fail("menu_accelerator_invalid");
    // An empty part, as in "Ctrl++A", matches no modifier name and so fails.
    const auto modifier = modifier_named(base::ascii_lower(rest.substr(start, plus - start)));
    if (!modifier) return base::fail("menu_accelerator_invalid");
    // OR makes order and repetition irrelevant: "Ctrl+CmdOrCtrl+F" gives bits 18 and 20, 0x140000.
    equivalent.modifiers |= *modifier;
    start = plus + 1;
  }
  return equivalent;
}

// Unlike accelerator names, commands are matched case-sensitively. The returned view points at a
// string literal, so it stays valid after the call.
std::optional<std::string_view> predefined_action(std::string_view command) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kActions{{
      {"about", "orderFrontStandardAboutPanel:"},
      {"hide", "hide:"},
      {"hide-others", "hideOtherApplications:"},
      {"show-all", "unhideAllApplications:"},
      {"quit", "terminate:"},
      {"close-window", "performClose:"},
      {"undo", "undo:"},
      {"redo", "redo:"},
      {"cut", "cut:"},
      {"copy", "copy:"},
      {"paste", "paste:"},
      {"select-all", "selectAll:"},
      {"fullscreen", "toggleFullScreen:"},
      {"minimize", "performMiniaturize:"},
      {"zoom", "performZoom:"},
      {"front", "arrangeInFront:"},
  }};
  for (const auto& [name, action] : kActions) {
    if (name == command) return action;
  }
  return std::nullopt;
}

// A new predefined entry here also needs a row in predefined_action(), or its lookup yields
// nullopt.
Menu default_menu(std::string_view app_name) {
  using E = MenuEntry;
  const std::string name(app_name);
  return Menu{{
      E::submenu(name, {E::predefined("about", "About " + name), E::separator(),
                        E::predefined("hide", "Hide " + name, "CmdOrCtrl+H"),
                        E::predefined("hide-others", "Hide Others", "Alt+CmdOrCtrl+H"),
                        E::predefined("show-all", "Show All"), E::separator(),
                        E::predefined("quit", "Quit " + name, "CmdOrCtrl+Q")}),
      E::submenu("File", {E::predefined("close-window", "Close Window", "CmdOrCtrl+W")}),
      E::submenu(
          "Edit",
          {E::predefined("undo", "Undo", "CmdOrCtrl+Z"), E::predefined("redo", "Redo", "Shift+CmdOrCtrl+Z"),
           E::separator(), E::predefined("cut", "Cut", "CmdOrCtrl+X"),
           E::predefined("copy", "Copy", "CmdOrCtrl+C"), E::predefined("paste", "Paste", "CmdOrCtrl+V"),
           E::predefined("select-all", "Select All", "CmdOrCtrl+A")}),
      E::submenu("View", {E::predefined("fullscreen", "Enter Full Screen", "Ctrl+CmdOrCtrl+F")}),
      E::submenu("Window",
                 {E::predefined("minimize", "Minimize", "CmdOrCtrl+M"), E::predefined("zoom", "Zoom"),
                  E::separator(), E::predefined("front", "Bring All to Front")}),
  }};
}

}  // namespace shell::macos
