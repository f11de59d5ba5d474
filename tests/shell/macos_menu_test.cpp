#include "shell/macos_menu.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace shell::macos;
using shell::MenuEntry;

constexpr uint64_t kCmd = kModifierCommand;

TEST(MacKeyEquivalent, NotationReadsIntoAppKitsKeyAndMask) {
  struct Case {
    std::string accelerator;
    KeyEquivalent expected;
  };
  const Case cases[] = {
      {"CmdOrCtrl+R", {"r", kCmd}},
      {"CmdOrCtrl+=", {"=", kCmd}},  // zoom in: "=" without Shift
      {"CmdOrCtrl+-", {"-", kCmd}},
      {"CmdOrCtrl+0", {"0", kCmd}},
      {"CmdOrCtrl+Plus", {"+", kCmd}},
      {"CmdOrCtrl++", {"+", kCmd}},
      {"+", {"+", 0}},
      {"cmdorctrl+shift+z", {"z", kCmd | kModifierShift}},
      {"Alt+Command+H", {"h", kModifierOption | kCmd}},
      {"Ctrl+Cmd+F", {"f", kModifierControl | kCmd}},
      {"Option+Control+Meta+Super+K", {"k", kModifierOption | kModifierControl | kCmd}},
      {"F1", {"\xEF\x9C\x84", 0}},   // NSF1FunctionKey, U+F704
      {"F11", {"\xEF\x9C\x8E", 0}},  // U+F70E
      {"Shift+F24", {"\xEF\x9C\x9B", kModifierShift}},
      {"CmdOrCtrl+Up", {"\xEF\x9C\x80", kCmd}},  // NSUpArrowFunctionKey
      {"CmdOrCtrl+PageDown", {"\xEF\x9C\xAD", kCmd}},
      {"CmdOrCtrl+Delete", {"\xEF\x9C\xA8", kCmd}},  // forward delete
      {"CmdOrCtrl+Backspace", {"\b", kCmd}},
      {"Escape", {"\x1B", 0}},
      {"Enter", {"\r", 0}},
      {"CmdOrCtrl+Space", {" ", kCmd}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerator);
    auto equivalent = key_equivalent(c.accelerator);
    ASSERT_TRUE(equivalent.has_value());
    EXPECT_EQ(*equivalent, c.expected);
  }
  for (const std::string bad : {"", "CmdOrCtrl+", "Hyper+R", "CmdOrCtrl+F25", "CmdOrCtrl+F0", "CmdOrCtrl+Rr",
                                "CmdOrCtrl+\xC3\xA9", "R+", "Cmd++R"}) {
    EXPECT_EQ(key_equivalent(bad).error().message(), "menu_accelerator_invalid") << bad;
  }
}

void each_entry(const std::vector<MenuEntry>& entries, const std::function<void(const MenuEntry&)>& visit) {
  for (const auto& entry : entries) {
    visit(entry);
    each_entry(entry.entries, visit);
  }
}

TEST(MacMenu, TheUsualMenuBarHasAnActionAndAKeyForEveryEntry) {
  const shell::Menu menu = default_menu("Pellix Studio");
  std::vector<std::string> titles;
  for (const auto& entry : menu.entries) titles.push_back(entry.text);
  EXPECT_EQ(titles, (std::vector<std::string>{"Pellix Studio", "File", "Edit", "View", "Window"}));

  std::vector<std::string> commands;
  each_entry(menu.entries, [&](const MenuEntry& entry) {
    if (entry.kind != MenuEntry::Kind::predefined) return;
    commands.push_back(entry.id);
    EXPECT_TRUE(predefined_action(entry.id).has_value()) << entry.id;
    if (!entry.accelerator.empty()) {
      EXPECT_TRUE(key_equivalent(entry.accelerator).has_value()) << entry.id;
    }
  });
  for (const std::string needed :
       {"quit", "hide", "copy", "paste", "cut", "select-all", "undo", "close-window"}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), needed), commands.end()) << needed;
  }
  EXPECT_EQ(menu.entries[0].entries.back().text, "Quit Pellix Studio");
  EXPECT_EQ(key_equivalent(menu.entries[0].entries.back().accelerator).value(), (KeyEquivalent{"q", kCmd}));

  EXPECT_EQ(predefined_action("quit"), "terminate:");
  EXPECT_EQ(predefined_action("copy"), "copy:");
  EXPECT_EQ(predefined_action("close-window"), "performClose:");
  EXPECT_EQ(predefined_action("reload"), std::nullopt);
}

}  // namespace
