/*
 * Adds reload and zoom items to the default menu and carries them out when chosen. A chosen id
 * arrives at on_menu_event, which handles About itself, drops ids it does not know and passes the
 * rest to view_menu_action. For a zoom item that function takes the focused window's factor from
 * the shared Zooms state, asks next_zoom for the new one, and records it only once the window has
 * accepted it.
 */
#include "app/view_menu.h"

#include <array>

#include "app/about.h"
#include "app/zooms.h"
#include "base/report.h"

namespace app {
namespace {

// These ids are repeated in view_entries and next_zoom. An item that is in the menu but not in
// this list does nothing, because on_menu_event drops it.
constexpr std::array<const char*, 5> kViewItems = {"view-reload", "view-zoom-in", "view-zoom-out",
                                                   "view-actual-size", "view-200"};

std::vector<shell::MenuEntry> view_entries() {
  using shell::MenuEntry;
  return {MenuEntry::separator(),
          MenuEntry::item("view-reload", "Reload", "CmdOrCtrl+R"),
          MenuEntry::item("view-zoom-in", "Zoom In", "CmdOrCtrl+="),
          MenuEntry::item("view-zoom-out", "Zoom Out", "CmdOrCtrl+-"),
          MenuEntry::item("view-actual-size", "Actual Size", "CmdOrCtrl+0"),
          MenuEntry::item("view-200", "200%")};
}

bool is_view_item(const std::string& id) {
  for (const char* item : kViewItems) {
    if (id == item) return true;
  }
  return false;
}

// The first window that has the keyboard focus, if any.
base::Result<std::optional<shell::Window>> focused_window(const shell::AppHandle& app) {
  for (auto& window : app->windows()) {
    auto focused = window.is_focused();
    if (!focused) return std::unexpected(focused.error());
    if (*focused) return std::optional<shell::Window>(window);
  }
  return std::optional<shell::Window>();
}

}  // namespace

double next_zoom(const std::string& id, double current) {
  if (id == "view-zoom-in") {
    // The steps ascend, so the first larger one is the nearest: 1.0 gives 1.25. At 3.0 none is
    // larger and the factor stays.
    for (double step : kZoomSteps) {
      if (step > current) return step;
    }
    return current;
  }
  if (id == "view-zoom-out") {
    double found = current;
    // Each smaller step overwrites the one before, so the nearest wins: from 1.25 it takes 0.5,
    // 0.75, then 1.0. At 0.5 nothing is smaller and the factor stays.
    for (double step : kZoomSteps) {
      if (step < current) found = step;
    }
    return found;
  }
  if (id == "view-actual-size") return 1.0;
  if (id == "view-200") return 2.0;
  return current;
}

base::Result<void> install_view_menu(const shell::AppHandle& app) {
  auto menu = app->default_menu();
  if (!menu) return std::unexpected(menu.error());
  bool found = false;
  for (auto& entry : menu->entries) {
    if (entry.kind != shell::MenuEntry::Kind::submenu || entry.text != "View") continue;
    found = true;
    for (auto& item : view_entries()) entry.entries.push_back(std::move(item));
  }
  if (!found) return base::fail("native_view_menu_missing");
  add_help_menu(*menu);
  return app->set_menu(*menu);
}

base::Result<void> view_menu_action(const shell::AppHandle& app, const std::string& id) {
  auto zooms = app->state().get<Zooms>();
  if (!zooms) return base::fail("state not managed: Zooms");
  auto target = focused_window(app);
  if (!target) return std::unexpected(target.error());
  // Having no focused window counts as success, so nothing is reported.
  if (!*target) return {};
  const shell::Window& window = **target;

  // Reload returns before the lock is taken, so it still works when the zoom record is poisoned.
  if (id == "view-reload") return window.reload();
  if (!is_view_item(id)) return {};

  // The lock is held across the zoom call so the map only ever records the
  // factor the web view really has.
  auto applied = zooms->with_lock([&](Zooms::Map& map) -> base::Result<void> {
    auto it = map.find(window.label());
    const double current = it == map.end() ? 1.0 : it->second;
    const double factor = next_zoom(id, current);
    if (auto set = window.set_zoom(factor); !set) return set;
    map[window.label()] = factor;
    return {};
  });
  // Two results are nested here: the outer one fails when the record is poisoned, the inner one
  // when set_zoom fails.
  if (!applied) return std::unexpected(applied.error());
  return *applied;
}

void on_menu_event(const shell::AppHandle& app, const std::string& id) {
  if (id == kAboutItem) {
    if (auto shown = show_about(app); !shown) base::report("about_failed", shown.error());
    return;
  }
  if (!is_view_item(id)) return;
  if (auto done = view_menu_action(app, id); !done) base::report("view_action_failed", done.error());
}

}  // namespace app
