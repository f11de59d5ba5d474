#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/report.h"
#include "shell/gtk/cache_folder.h"
#include "shell/gtk/cookies.h"
#include "shell/gtk/display_named.h"
#include "shell/gtk/downloads.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/menu.h"
#include "shell/gtk/rendering.h"
#include "shell/gtk/spelling.h"
#include "shell/gtk/web_context.h"
#include "shell/gtk/web_window.h"

namespace shell {

std::unique_ptr<Backend> platform_backend(const std::string& program_name, const Prestart& prestart) {
  return std::make_unique<gtk::GtkBackend>(program_name, prestart);
}

}  // namespace shell

namespace shell::gtk {
namespace {

// X11 carries a window's icons in one property that GDK limits to 2^18
// values (two per image for its size, one per pixel), and silently drops
// images that do not fit: such a set is refused instead.
constexpr size_t kIconPropertyValues = size_t{1} << 18;

// The sizes of a set of window icons, in its order.
std::vector<int> sizes_of(const std::vector<IconImage>& images) {
  std::vector<int> sizes;
  for (const auto& image : images) sizes.push_back(image.size);
  return sizes;
}

// Test builds only: PELLIX_TEST_COOKIE_STORE=refuse makes the web view's
// cookie store answer every cookie write of the program with an error, so
// the end-to-end tests can try a refused write against the real store.
bool cookie_writes_refused() {
#if defined(PELLIX_TEST_HOOKS)
  const char* mode = std::getenv("PELLIX_TEST_COOKIE_STORE");
  return mode != nullptr && std::string_view(mode) == "refuse";
#else
  return false;
#endif
}

// The name GTK gives the desktop for every window: the X11 WM_CLASS (both
// its instance and class parts) and the Wayland application id. Desktops
// match a window to its launcher by it, so it is the program's identifier,
// set before GTK opens the display. Without one: the executable's file name.
void name_program(const std::string& program_name) {
  if (!program_name.empty()) {
    g_set_prgname(program_name.c_str());
    return;
  }
  if (g_get_prgname() != nullptr) return;
  Text target(g_file_read_link("/proc/self/exe", nullptr));
  if (!target) return;
  Text name(g_path_get_basename(target.get()));
  g_set_prgname(name.get());
}

// The activation token the desktop launched this process with: GDK takes it
// out of the environment when it opens the display, so it is read first.
std::string launch_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = g_getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

GtkBackend::GtkBackend(const std::string& program_name, const Prestart& prestart)
    : dispatcher_(std::make_shared<Dispatcher>()), launch_token_(launch_token()) {
  name_program(program_name);
  choose_rendering();
  // Before the sandbox probe, the toolkit and the engine read it.
  if (!program_name.empty()) cache_folder_ = use_own_cache_folder(program_name);
  // Bubblewrap answers while the toolkit starts, if the launcher has not
  // started it already.
  if (prestart.sandbox_probe_pid >= 0) {
    sandbox_probe_.emplace(g_get_user_cache_dir(), prestart);
  } else {
    sandbox_probe_.emplace(g_get_user_cache_dir());
  }
  // The page's first request waits for the engine's network process, which
  // takes as long to start as the toolkit and the program's window together:
  // the program's own start sets it going first. (Test backends, which have
  // no name, start it with their first window.)
  if (!program_name.empty() && display_named()) static_cast<void>(start_engine());
  // Without a display there is nothing to draw on: the loop still runs, and
  // window and tray requests fail with a clear error.
  display_ = gtk_init_check(nullptr, nullptr) != FALSE;
  if (display_) {
    themed_icon_ = installed_icon(program_name);
    colour_scheme_ = std::make_unique<DesktopColourScheme>();
  }
  // Starting, GTK makes the class part of WM_CLASS the program name with a
  // capital first letter; it is the name itself, as the launcher's
  // StartupWMClass says.
  if (!program_name.empty()) gdk_set_program_class(program_name.c_str());
  loop_ = g_main_loop_new(nullptr, FALSE);
}

GtkBackend::~GtkBackend() {
  host_ = nullptr;
  if (network_restart_source_ != 0) g_source_remove(network_restart_source_);
  for (const auto& download : downloads_) g_signal_handlers_disconnect_by_data(download.get(), this);
  if (network_ != nullptr) g_signal_handlers_disconnect_by_data(network_, this);
  while (!windows_.empty()) windows_.begin()->second->destroy();
  tray_hosts_.reset();
  tray_.reset();
  dispatcher_->close();
  g_main_loop_unref(loop_);
}

bool GtkBackend::on_main_thread() const {
  return dispatcher_->on_main_thread();
}

bool GtkBackend::post(std::function<void()> fn) {
  return dispatcher_->post(std::move(fn));
}

base::Result<bool> GtkBackend::claim_single_instance(const std::string& identifier,
                                                     const std::vector<std::string>&) {
  auto claimed = single_instance_.claim(identifier, launch_token_,
                                        [this](const std::string& token) { on_activated(token); });
  if (claimed && *claimed) identifier_ = identifier;
  return claimed;
}

void GtkBackend::on_activated(const std::string& token) {
  // The next focus request uses it: the desktop then lets the window take
  // the focus for the launch that asked.
  activation_token_ = token;
  // A launch can ask before the loop has reported ready; hold it until then.
  if (!ready_ || host_ == nullptr) {
    activation_pending_ = true;
    return;
  }
  host_->on_second_instance({}, "");
}

int GtkBackend::run(Host& host) {
  host_ = &host;
  if (!quit_requested_) {
    // Ahead of work posted before the loop ran: the host hears "ready" first.
    g_idle_add_full(G_PRIORITY_HIGH, &GtkBackend::on_loop_started, this, nullptr);
    g_main_loop_run(loop_);
  }
  // The program is ending: its windows leave the screen now, not when the
  // process ends after its clean-up, which may wait a moment for work under
  // way (an update writing to disk).
  for (const auto& [label, window] : windows_) window->hide();
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) gdk_display_flush(display);
  // Answers still queued on the session bus leave before the process ends:
  // a panel whose menu click quit the program gets its reply.
  single_instance_.flush();
  dispatcher_->close();
  host_ = nullptr;
  return exit_code_;
}

void GtkBackend::watch_network() {
  // Only a window on its own (offline) page needs to hear that the network
  // is back; making the monitor loads and scans GIO's modules, which a start
  // that reaches the studio page has no use for.
  if (network_ != nullptr) return;
  network_ = g_network_monitor_get_default();
  network_up_ = g_network_monitor_get_network_available(network_) != FALSE;
  g_signal_connect(network_, "network-changed",
                   G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer self) {
                     static_cast<GtkBackend*>(self)->on_network_changed(available != FALSE);
                   }),
                   this);
}

void GtkBackend::on_network_changed(bool available) {
  // The monitor reports every change of route; only coming back counts.
  const bool back = available && !network_up_;
  network_up_ = available;
  if (!back) return;
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  // A window's handler may end up closing windows: look each one up again.
  for (const auto& label : labels) {
    if (auto window = find(label)) (*window)->page_event({.kind = PageEvent::Kind::network_back});
  }
}

gboolean GtkBackend::on_loop_started(gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  backend->ready_ = true;
  if (backend->host_ != nullptr) backend->host_->on_ready();
  if (backend->activation_pending_ && backend->host_ != nullptr) {
    backend->activation_pending_ = false;
    backend->host_->on_second_instance({}, "");
  }
  return G_SOURCE_REMOVE;
}

void GtkBackend::quit(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  dispatcher_->wind_down();
  g_main_loop_quit(loop_);
}

base::Result<WebKitWebContext*> GtkBackend::web_context() {
  auto context = start_engine();
  if (!context || sandbox_decided_) return context;
  // Where the sandbox cannot start, the engine could start no web process
  // at all: the page runs unconfined rather than not at all.
  const auto& unavailable = sandbox_probe_->unavailable();
  if (unavailable) base::report("renderer_sandbox_unavailable", *unavailable);
  set_sandbox(*context, !unavailable);
  sandbox_decided_ = true;
  return context;
}

base::Result<WebKitWebContext*> GtkBackend::start_engine() {
  if (context_) return context_.get();
  // Made first: making the context may start the network process.
  network_process_ = std::make_unique<NetworkProcessWatch>([this] { on_network_process_ended(); });
  const auto cache =
      cache_folder_.empty() ? std::filesystem::path(g_get_user_cache_dir()) / program_name() : cache_folder_;
  auto context = make_web_context(program_name(), cache);
  if (!context) return std::unexpected(context.error());
  context_ = std::move(*context);
  enable_spelling_after_first_load(context_.get());
  dropped_files_ = std::make_unique<DroppedFileServer>(context_.get());
  g_signal_connect(context_.get(), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     static_cast<GtkBackend*>(self)->on_download_started(download);
                   }),
                   this);
  return context_.get();
}

std::string GtkBackend::program_name() const {
  if (!identifier_.empty()) return identifier_;
  const char* name = g_get_prgname();
  return name != nullptr ? name : "pellix-shell";
}

void GtkBackend::on_download_started(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  for (const auto& [label, window] : windows_) {
    if (window->view() != view) continue;
    auto folder = downloads_dir();
    track_download(download, window->spec().on_download, folder ? *folder : std::filesystem::path());
    downloads_.push_back(add_ref(download));
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* ended, gpointer self) {
                       auto& under_way = static_cast<GtkBackend*>(self)->downloads_;
                       std::erase_if(under_way, [ended](const auto& d) { return d.get() == ended; });
                     }),
                     this);
    return;
  }
}

void GtkBackend::watch_network_process() {
  if (network_process_) network_process_->arm();
}

void GtkBackend::on_network_process_ended() {
  if (quit_requested_) return;  // it goes with the program
  base::warn("network_process_terminated");
  // The engine does not end the downloads the process was writing: they
  // would stay under way for ever.
  for (const auto& download : std::exchange(downloads_, {})) {
    g_signal_handlers_disconnect_by_data(download.get(), this);
    abandon_download(download.get(), "the engine's network process ended");
  }
  // Stopped, it waits for the user: a process that ended once more is not
  // started again.
  if (network_stopped_) return;
  if (ends_too_often()) {
    stop_network_process();
    return;
  }
  restart_network_process();
}

bool GtkBackend::ends_too_often() {
  // A process that ends every time it starts (a damaged cookie database, a
  // crashing TLS module) would otherwise be started again for ever.
  constexpr int kRestartsPerMinute = 3;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(network_ends_, [now](auto ended) { return now - ended >= std::chrono::minutes(1); });
  network_ends_.push_back(now);
  return network_ends_.size() > kRestartsPerMinute;
}

void GtkBackend::stop_network_process() {
  network_stopped_ = true;
  base::report("network_process_failing", std::to_string(network_ends_.size()) + " ends within a minute");
  // Each window waits on the program's own page; the engine draws even that
  // page only with a network process: one more is started for it (the
  // windows hear once it runs), and should that end too, none.
  restart_network_process();
}

void GtkBackend::resume_network_process() {
  if (!network_stopped_) return;
  network_stopped_ = false;
  network_ends_.clear();
  // Telling it the settings starts the next one, ahead of the load.
  restore_network_settings(context_.get(), program_name());
  restart_network_process();
}

void GtkBackend::restart_network_process() {
  // Told now, the settings could reach the engine's record of the process
  // that has just ended, before the engine itself has noticed: they wait for
  // the next process.
  network_restart_ticks_ = 0;
  if (network_restart_source_ == 0) {
    network_restart_source_ = g_timeout_add(50, &GtkBackend::on_network_process_restart, this);
  }
}

gboolean GtkBackend::on_network_process_restart(gpointer self) {
  constexpr int kPatienceTicks = 60;  // 3 s
  auto* backend = static_cast<GtkBackend*>(self);
  backend->network_process_->arm();
  if (!backend->network_process_->armed() && ++backend->network_restart_ticks_ < kPatienceTicks) {
    return G_SOURCE_CONTINUE;
  }
  backend->network_restart_source_ = 0;
  // Telling it starts one if the pages had not: follow that one too.
  restore_network_settings(backend->context_.get(), backend->program_name());
  backend->network_process_->arm();
  std::vector<std::string> labels;
  for (const auto& [label, window] : backend->windows_) labels.push_back(label);
  const auto kind =
      backend->network_stopped_ ? PageEvent::Kind::engine_stopped : PageEvent::Kind::engine_restarted;
  for (const auto& label : labels) {
    auto window = backend->find(label);
    if (!window) continue;
    const char* uri = webkit_web_view_get_uri((*window)->view());
    (*window)->page_event({.kind = kind, .url = uri != nullptr ? uri : ""});
  }
  return G_SOURCE_REMOVE;
}

base::Result<WebWindow*> GtkBackend::find(const std::string& label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return base::fail("window_not_found");
  return it->second.get();
}

base::Result<void> GtkBackend::create_window(const WindowSpec& spec) {
  if (!display_) return base::fail("display_unavailable");
  if (windows_.contains(spec.label)) return base::fail("window_label_taken");
  auto context = web_context();
  if (!context) return std::unexpected(context.error());
  auto window = WebWindow::create(*this, *context, spec);
  if (!window) return std::unexpected(window.error());
  windows_.emplace(spec.label, std::move(*window));
  watch_network_process();
  return {};
}

void GtkBackend::window_destroyed(const std::string& label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Keep the object until the host has heard: the host may look windows up.
  auto window = std::move(it->second);
  windows_.erase(it);
  if (host_ != nullptr) host_->on_destroyed(label);
}

std::vector<std::string> GtkBackend::window_labels() {
  std::vector<std::string> labels;
  labels.reserve(windows_.size());
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

base::Result<void> GtkBackend::with_window(const std::string& label,
                                           const std::function<void(WebWindow&)>& op) {
  auto window = find(label);
  if (!window) return std::unexpected(window.error());
  op(**window);
  return {};
}

base::Result<void> GtkBackend::show(const std::string& label) {
  return with_window(label, [](WebWindow& window) {
    // A window minimised where no tray was shown comes back on the screen,
    // and one hidden later is not mapped minimised again when shown.
    gtk_window_deiconify(window.window());
    window.show();
  });
}

base::Result<void> GtkBackend::hide(const std::string& label) {
  return with_window(label, [](WebWindow& window) { window.hide(); });
}

base::Result<void> GtkBackend::focus(const std::string& label) {
  return with_window(label,
                     [this](WebWindow& window) { window.focus(std::exchange(activation_token_, {})); });
}

base::Result<void> GtkBackend::minimize(const std::string& label) {
  return with_window(label, [](WebWindow& window) {
    // Asked while hidden, GTK maps the window minimised when it is shown.
    gtk_window_iconify(window.window());
    if (gtk_widget_get_visible(GTK_WIDGET(window.window())) == FALSE) window.show();
  });
}

base::Result<bool> GtkBackend::is_visible(const std::string& label) {
  auto window = find(label);
  if (!window) return std::unexpected(window.error());
  return gtk_widget_get_visible(GTK_WIDGET((*window)->window())) != FALSE;
}

base::Result<bool> GtkBackend::is_focused(const std::string& label) {
  auto window = find(label);
  if (!window) return std::unexpected(window.error());
  return (*window)->is_focused();
}

base::Result<void> GtkBackend::close(const std::string& label) {
  // The window is gone once this returns; "destroy" has told the host.
  return with_window(label, [](WebWindow& window) { window.destroy(); });
}

base::Result<void> GtkBackend::navigate(const std::string& label, const std::string& url) {
  return with_window(label, [&url](WebWindow& window) { window.navigate(url); });
}

base::Result<void> GtkBackend::reload(const std::string& label) {
  return with_window(label, [](WebWindow& window) { window.reload(); });
}

base::Result<void> GtkBackend::set_zoom(const std::string& label, double factor) {
  if (!(factor > 0.0)) return base::fail("zoom_factor_invalid");
  return with_window(label,
                     [factor](WebWindow& window) { webkit_web_view_set_zoom_level(window.view(), factor); });
}

base::Result<void> GtkBackend::eval(const std::string& label, const std::string& script) {
  return with_window(label, [&script](WebWindow& window) { window.eval(script); });
}

base::Result<void> GtkBackend::show_about(const std::string& label, const About& about) {
  return with_window(label, [&about](WebWindow& window) { window.show_about(about); });
}

void GtkBackend::set_cookie(const std::string& label, const Cookie& cookie,
                            std::function<void(base::Result<void>)> done) {
  using Done = std::function<void(base::Result<void>)>;
  auto window = find(label);
  base::Result<void> checked;
  if (!window) checked = std::unexpected(window.error());
  if (window && (cookie.name.empty() || cookie.domain.empty())) checked = base::fail("cookie_invalid");
  if (!checked) {
    // Always answer later, as the store does.
    dispatcher_->post([done = std::move(done), checked] { done(checked); });
    return;
  }
  WebKitCookieManager* manager = webkit_web_context_get_cookie_manager(context_.get());
  auto soup = to_soup_cookie(cookie);
  Ref<GCancellable> refusal;
  if (cookie_writes_refused()) {
    refusal.reset(g_cancellable_new());
    g_cancellable_cancel(refusal.get());
  }
  webkit_cookie_manager_add_cookie(
      manager, soup.get(), refusal.get(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> answer(static_cast<Done*>(data));
        GError* raw_error = nullptr;
        webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &raw_error);
        ErrorPtr error(raw_error);
        if (error) {
          (*answer)(base::fail(message_of(error.get(), "cookie_set_failed")));
          return;
        }
        (*answer)({});
      },
      new Done(std::move(done)));
}

void GtkBackend::cookies(const std::string& label, const std::string& url,
                         std::function<void(base::Result<std::vector<Cookie>>)> done) {
  auto window = find(label);
  if (!window) {
    // Always answer later, as a listing does.
    dispatcher_->post([done = std::move(done), error = window.error()] { done(std::unexpected(error)); });
    return;
  }
  using Done = std::function<void(base::Result<std::vector<Cookie>>)>;
  WebKitCookieManager* manager = webkit_web_context_get_cookie_manager(context_.get());
  webkit_cookie_manager_get_cookies(
      manager, url.c_str(), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> answer(static_cast<Done*>(data));
        GError* raw_error = nullptr;
        GList* list =
            webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &raw_error);
        ErrorPtr error(raw_error);
        if (error) {
          (*answer)(base::fail(message_of(error.get(), "cookie_list_failed")));
          return;
        }
        std::vector<Cookie> cookies;
        for (GList* item = list; item != nullptr; item = item->next) {
          cookies.push_back(from_soup_cookie(static_cast<SoupCookie*>(item->data)));
        }
        g_list_free_full(list, [](gpointer cookie) { soup_cookie_free(static_cast<SoupCookie*>(cookie)); });
        (*answer)(std::move(cookies));
      },
      new Done(std::move(done)));
}

Menu GtkBackend::default_menu() {
  return default_application_menu();
}

base::Result<void> GtkBackend::set_menu(const Menu& menu) {
  if (auto checked = check_menu(menu); !checked) return checked;
  menu_ = menu;
  for (const auto& [label, window] : windows_) window->set_menu(menu);
  return {};
}

base::Result<void> GtkBackend::add_tray(const TrayIcon& icon) {
  if (auto checked = check_tray_icon(icon); !checked) return checked;
  if (!display_) return base::fail("display_unavailable");
  auto tray = Tray::create(
      program_name(), icon,
      [this](MenuEntry::Kind, const std::string& id) {
        if (host_ != nullptr) host_->on_tray_menu(id);
      },
      themed_icon_);
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  tray_hosts_ = std::make_unique<TrayHostWatch>([this](bool present) {
    if (host_ != nullptr) host_->on_tray_host(present);
  });
  return {};
}

base::Result<void> GtkBackend::set_default_icon(const std::vector<IconImage>& images) {
  size_t values = 0;
  for (const auto& image : images) {
    const auto side = static_cast<size_t>(image.size);
    if (image.size <= 0 || image.rgba.size() != side * side * 4) return base::fail("window_icon_invalid");
    values += 2 + side * side;
  }
  if (images.empty() || values > kIconPropertyValues) return base::fail("window_icon_invalid");
  // Without a display no window will ever show it.
  if (!display_) return {};
  // Installed, windows show the theme's icon (a user's theme may replace
  // it); the picture given here is for a program run from its build folder.
  if (themed_icon_) {
    if (GList* icons = load_icons(*themed_icon_, sizes_of(images)); icons != nullptr) {
      gtk_window_set_default_icon_list(icons);
      g_list_free_full(icons, g_object_unref);
      return {};
    }
  }
  // The pixbufs read the program's own bytes, which outlive them: no copy.
  GList* icons = nullptr;
  for (const auto& image : images) {
    GBytes* bytes = g_bytes_new_static(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.size, image.size, image.size * 4);
    g_bytes_unref(bytes);
    if (pixbuf == nullptr) {
      g_list_free_full(icons, g_object_unref);
      return base::fail("window_icon_invalid");
    }
    icons = g_list_append(icons, pixbuf);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
  return {};
}

base::Result<std::filesystem::path> GtkBackend::downloads_dir() {
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); downloads != nullptr) {
    return std::filesystem::path(downloads);
  }
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return base::fail("unknown_path");
  return std::filesystem::path(home) / "Downloads";
}

}  // namespace shell::gtk
