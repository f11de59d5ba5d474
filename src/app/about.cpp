/*
 * Builds the About box from values compiled into the program, adds a Help entry only to menus that
 * offer no About, and picks the window the box opens over.
 */
#include "app/about.h"

#include "app/config.h"
#include "pellix/settings.h"

namespace app {
namespace {

bool offers_about(const std::vector<shell::MenuEntry>& entries) {
  for (const auto& entry : entries) {
    if (entry.kind == shell::MenuEntry::Kind::predefined && entry.id == "about") return true;
    // Recurses into submenus, because an About normally sits one level below the menu bar; a match
    // at any depth keeps the Help submenu out.
    if (entry.id == kAboutItem || offers_about(entry.entries)) return true;
  }
  return false;
}

}  // namespace

shell::About about_box() {
  return {.name = kProductName,
          .version = kVersion,
          .copyright = kCopyright,
          .website = kWebsite,
          .support_mail = std::string("mailto:") + pellix::settings::support_mail};
}

void add_help_menu(shell::Menu& menu) {
  if (offers_about(menu.entries)) return;
  menu.entries.push_back(shell::MenuEntry::submenu(
      "Help", {shell::MenuEntry::item(kAboutItem, std::string("About ") + kProductName)}));
}

base::Result<void> show_about(const shell::AppHandle& app) {
  std::optional<shell::Window> target;
  for (auto& window : app->windows()) {
    auto focused = window.is_focused();
    if (!focused) return std::unexpected(focused.error());
    if (*focused) {
      target = window;
      break;
    }
  }
  // The first focused window wins. A failed focus query has already returned its error, and having
  // no window at all counts as success.
  if (!target) target = app->get_window("studio");
  if (!target) return {};
  return target->show_about(about_box());
}

}  // namespace app
