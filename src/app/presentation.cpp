#include "app/presentation.h"

#include "app/zooms.h"
#include "base/report.h"

namespace app {
namespace {

constexpr const char* kStudio = "studio";

void forget_zoom(const shell::AppHandle& app, const std::string& label) {
  auto zooms = app->state().get<Zooms>();
  if (!zooms) return;
  auto removed = zooms->with_lock([&](Zooms::Map& map) { map.erase(label); });
  if (!removed) base::warn(kZoomPoisoned);
}

// Closing the studio window puts it where the user finds it again: hidden
// behind the tray icon while the desktop shows one, else minimised, so that
// it keeps its place in the taskbar or dock. Hidden with no tray to bring it
// back, the program would look as if it had quit or hung.
void put_away(const shell::Window& window) {
  auto app = window.app();
  if (app && !app->tray_host_present()) {
    if (auto minimized = window.minimize(); !minimized)
      base::report("minimize_window_failed", minimized.error());
    return;
  }
  if (auto hidden = window.hide(); !hidden) base::report("hide_window_failed", hidden.error());
}

}  // namespace

void show(const shell::AppHandle& app) {
  auto window = app->get_window(kStudio);
  if (!window) return;
  auto shown = window->show();
  if (shown) shown = window->focus();
  if (!shown) base::report("show_window_failed", shown.error());
}

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::close_requested:
      if (window.label() != kStudio) return;
      event.prevent_close();
      put_away(window);
      return;
    case shell::WindowEventKind::destroyed:
      if (auto app = window.app()) forget_zoom(app, window.label());
      return;
  }
}

void on_tray_host(const shell::AppHandle& app, bool present) {
  if (present) return;
  auto window = app->get_window(kStudio);
  if (!window) return;
  auto visible = window->is_visible();
  if (!visible || *visible) return;
  if (auto minimized = window->minimize(); !minimized)
    base::report("minimize_window_failed", minimized.error());
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show(app);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent event) {
  if (event == shell::RunEvent::reopen) show(app);
}

}  // namespace app
