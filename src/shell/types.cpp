/*
 * Builds each kind of menu entry from a default MenuEntry, setting only the fields that kind uses,
 * so separators, submenus and predefined entries stay enabled.
 */
#include "shell/types.h"

namespace shell {

MenuEntry MenuEntry::item(std::string id, std::string text, std::string accelerator, bool enabled) {
  MenuEntry e;
  e.kind = Kind::item;
  e.id = std::move(id);
  e.text = std::move(text);
  e.accelerator = std::move(accelerator);
  e.enabled = enabled;
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::separator;
  return e;
}

MenuEntry MenuEntry::submenu(std::string title, std::vector<MenuEntry> entries) {
  MenuEntry e;
  e.kind = Kind::submenu;
  e.text = std::move(title);
  e.entries = std::move(entries);
  return e;
}

MenuEntry MenuEntry::predefined(std::string command, std::string text, std::string accelerator) {
  MenuEntry e;
  e.kind = Kind::predefined;
  // The command shares `id` with ordinary items, so `kind` must be checked before `id` is
  // interpreted.
  e.id = std::move(command);
  e.text = std::move(text);
  e.accelerator = std::move(accelerator);
  return e;
}

}  // namespace shell
