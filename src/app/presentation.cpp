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
      if (auto hidden = window.hide(); !hidden) base::report("hide_window_failed", hidden.error());
      return;
    case shell::WindowEventKind::destroyed:
      if (auto app = window.app()) forget_zoom(app, window.label());
      return;
  }
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show(app);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent event) {
  if (event == shell::RunEvent::reopen) show(app);
}

}  // namespace app
