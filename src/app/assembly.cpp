#include "app/assembly.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <optional>

#include "app/commands.h"
#include "app/config.h"
#include "app/presentation.h"
#include "app/tray.h"
#include "app/view_menu.h"
#include "app/zooms.h"
#include "base/report.h"
#include "cloud/window.h"
#include "notices/notices.h"
#include "pellix/settings.h"
#include "update/update.h"

namespace app {
namespace {

constexpr size_t kConfigStack = 8 * 1024 * 1024;

struct ConfigJob {
  std::optional<shell::Context> context;
  bool failed = false;
};

void* make_context_on_thread(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->context = make_context();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

shell::Builder make_builder() {
  shell::Builder builder;
  builder.single_instance(on_second_instance)
      .invoke_handler(on_invoke)
      .manage(std::make_shared<Zooms>())
      .on_menu_event(on_menu_event)
      .on_window_event(on_window_event)
      .setup(setup);
  return builder;
}

base::Result<void> setup(const shell::AppHandle& app) {
  // The studio page is what the user waits for, so its request goes out
  // first: the window is built hidden and its page loads in the web process
  // while the rest of set-up runs here. The View menu comes before it only
  // because the window is built with its menu bar (installing the menu is
  // bookkeeping until a window exists). The window is shown once everything
  // has succeeded, so a failure ends the program before any window appears.
  if (auto menu = install_view_menu(app); !menu) return menu;
  if (auto opened = cloud::window::open(app, pellix::settings::cloud_origin); !opened) return opened;
  if (auto tray = create_tray(app); !tray) return tray;
  notices::listen(app, show);
  update::start(app);
  show(app);
  return {};
}

shell::Context build_context_on_large_stack() {
  ConfigJob job;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kConfigStack) != 0 ||
      pthread_create(&thread, &attributes, make_context_on_thread, &job) != 0) {
    base::warn("unable to create thread with 8MiB stack");
    std::exit(101);
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    base::warn("the generated configuration failed during its creation");
    std::exit(101);
  }
  return std::move(*job.context);
}

shell::Application build_or_exit(shell::Builder& builder, shell::Context context,
                                 std::unique_ptr<shell::Backend> backend) {
  // Before the single-instance claim and the update task: a start that can
  // show nothing claims no single instance and touches no network.
  if (backend && !backend->has_display()) {
    base::report(kNoDisplay, "no display to show Pellix Studio on; start it from a desktop session");
    std::exit(kNoDisplayStatus);
  }
  auto application = builder.build(std::move(context), std::move(backend));
  if (!application) {
    base::report("Pellix Studio initialization", application.error());
    std::exit(101);
  }
  return std::move(*application);
}

}  // namespace app
