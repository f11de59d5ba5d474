// The GTK 3 + WebKitGTK backend of the shell.
//
// Everything but on_main_thread() and post() runs on the thread that created
// the backend (the main thread), which also runs the GLib main loop.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/backend.h"
#include "shell/gtk/colour_scheme.h"
#include "shell/gtk/dispatcher.h"
#include "shell/gtk/file_drops.h"
#include "shell/gtk/gobject.h"
#include "shell/gtk/network_process_watch.h"
#include "shell/gtk/sandbox.h"
#include "shell/gtk/single_instance.h"
#include "shell/gtk/themed_icon.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/tray_host.h"
#include "shell/gtk/web_context.h"

namespace shell::gtk {

class WebWindow;

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(const std::string& program_name = {}, const Prestart& prestart = {});
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  bool on_main_thread() const override;
  bool post(std::function<void()> fn) override;

  bool has_display() const override { return display_; }
  base::Result<bool> claim_single_instance(const std::string& identifier,
                                           const std::vector<std::string>& args) override;
  int run(Host& host) override;
  void quit(int code) override;

  base::Result<void> create_window(const WindowSpec& spec) override;
  std::vector<std::string> window_labels() override;
  base::Result<void> show(const std::string& label) override;
  base::Result<void> hide(const std::string& label) override;
  base::Result<void> focus(const std::string& label) override;
  base::Result<void> minimize(const std::string& label) override;
  base::Result<bool> is_focused(const std::string& label) override;
  base::Result<bool> is_visible(const std::string& label) override;
  base::Result<void> close(const std::string& label) override;
  base::Result<void> navigate(const std::string& label, const std::string& url) override;
  base::Result<void> reload(const std::string& label) override;
  base::Result<void> set_zoom(const std::string& label, double factor) override;
  base::Result<void> eval(const std::string& label, const std::string& script) override;
  base::Result<void> show_about(const std::string& label, const About& about) override;
  void set_cookie(const std::string& label, const Cookie& cookie,
                  std::function<void(base::Result<void>)> done) override;
  void cookies(const std::string& label, const std::string& url,
               std::function<void(base::Result<std::vector<Cookie>>)> done) override;

  Menu default_menu() override;
  base::Result<void> set_menu(const Menu& menu) override;
  base::Result<void> add_tray(const TrayIcon& icon) override;
  base::Result<void> set_default_icon(const std::vector<IconImage>& images) override;
  base::Result<std::filesystem::path> downloads_dir() override;

  // For the windows: the host once run() has started, else null.
  Host* host() const { return host_; }
  const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }
  const std::optional<Menu>& menu() const { return menu_; }
  // Serves the files dropped on the windows' pages; there once a window is.
  DroppedFileServer& dropped_files() { return *dropped_files_; }
  // A window's "destroy": forget it, then tell the host.
  void window_destroyed(const std::string& label);
  // From the first page of the program's own on: windows hear when the
  // system's network comes back.
  void watch_network();
  // A page has loaded: the engine's network process runs, and is followed
  // from then on.
  void watch_network_process();
  // A window is about to load an address: where the network process kept
  // ending and none was started since, the next one starts now, told what
  // the ones before knew.
  void resume_network_process();

 private:
  base::Result<WebWindow*> find(const std::string& label);
  // Runs `op` on the window, or fails with "window_not_found".
  base::Result<void> with_window(const std::string& label, const std::function<void(WebWindow&)>& op);
  // The engine, with its page sandbox decided: what a web view needs.
  base::Result<WebKitWebContext*> web_context();
  // The engine without that decision yet: its network process starts.
  base::Result<WebKitWebContext*> start_engine();
  // The name the program is known by on the bus and in its data folders.
  std::string program_name() const;
  void on_activated(const std::string& token);
  // The system's network came and went; windows hear when it is back.
  void on_network_changed(bool available);
  void on_download_started(WebKitDownload* download);
  // The engine's network process ended: the next one is told what it lost,
  // and the windows hear of it.
  void on_network_process_ended();
  // Notes an end; true when there were too many within the last minute.
  bool ends_too_often();
  // Windows show the program's own page; no process is started after the
  // one that draws it until a window loads an address again.
  void stop_network_process();
  // Follows the next process and tells it what the one before knew.
  void restart_network_process();
  // Once the engine runs the next network process (or has been given a few
  // seconds to start it), tells it what the one before knew.
  static gboolean on_network_process_restart(gpointer self);
  static gboolean on_loop_started(gpointer self);

  std::shared_ptr<Dispatcher> dispatcher_;
  bool display_ = false;
  // The installed program's icon in the desktop's theme, when there is one.
  std::optional<ThemedIcon> themed_icon_;
  // The desktop's dark or light style, followed while the program runs.
  std::unique_ptr<DesktopColourScheme> colour_scheme_;
  GMainLoop* loop_ = nullptr;
  Host* host_ = nullptr;
  bool ready_ = false;
  bool quit_requested_ = false;
  int exit_code_ = 0;
  bool activation_pending_ = false;
  GNetworkMonitor* network_ = nullptr;  // the process's default monitor (not ours to free)
  bool network_up_ = true;

  std::string identifier_;
  // The program's own cache folder, which the page's sandbox sees.
  std::filesystem::path cache_folder_;
  std::string launch_token_;      // this process's own, handed on by a second launch
  std::string activation_token_;  // the latest launch's, for the next focus request
  SingleInstance single_instance_;
  // Started with the backend, answered before the first web process.
  std::optional<SandboxProbe> sandbox_probe_;
  Ref<WebKitWebContext> context_;
  bool sandbox_decided_ = false;
  std::unique_ptr<DroppedFileServer> dropped_files_;
  std::unique_ptr<NetworkProcessWatch> network_process_;
  guint network_restart_source_ = 0;
  // When the network process ended lately: past a few ends within a minute
  // the program stops starting another by itself.
  std::deque<std::chrono::steady_clock::time_point> network_ends_;
  bool network_stopped_ = false;
  int network_restart_ticks_ = 0;
  // Downloads under way: the network process writes them, and they end with it.
  std::vector<Ref<WebKitDownload>> downloads_;
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  std::optional<Menu> menu_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<TrayHostWatch> tray_hosts_;
};

}  // namespace shell::gtk
