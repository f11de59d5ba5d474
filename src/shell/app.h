// The shell's application: builder, handle, windows, command invocations.
//
// App is the application handle (AppHandle = shared_ptr<App>). Every method
// of App and Window may be called from any thread: window operations called
// off the main thread are queued to it and carried out in the order they were
// requested (the call then succeeds once the request is queued, except for
// show, hide and focus, which wait for the answer); on the main thread they
// run at once and return the backend's own result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/semver.h"
#include "shell/backend.h"
#include "shell/permissions.h"
#include "shell/state.h"
#include "shell/types.h"

namespace asio {
class io_context;
}

namespace shell {

class App;
using AppHandle = std::shared_ptr<App>;

// What the program is, fixed when it is built; handed to Builder::build.
struct Context {
  std::string product_name;
  std::string version_text;
  base::Semver version;
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
  std::vector<std::string> icons;       // bundle icon files, in order
  std::vector<IconImage> window_icons;  // default window icon, its sizes largest first
  std::vector<uint8_t> icon_png;        // the icon as a PNG file, for the program's own pages
  std::string updater_pubkey;           // base64 of the minisign public-key file
  std::vector<Manifest> manifests;      // the program's and the shell's own
};

// A window known by its label. Holding one does not keep the window alive;
// operations on a window that is gone fail with "window_not_found".
// show, hide and focus answer with the backend's own result from any thread:
// off the main thread the caller waits until the main thread has carried the
// request out (so never call them off the main thread while the main thread
// waits for that caller).
class Window {
 public:
  Window(std::weak_ptr<App> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  // The application, or null once it is gone.
  std::shared_ptr<App> app() const { return app_.lock(); }

  base::Result<void> show() const;
  base::Result<void> hide() const;
  base::Result<void> focus() const;
  base::Result<void> minimize() const;
  base::Result<void> close() const;
  base::Result<void> navigate(const std::string& url) const;
  base::Result<void> reload() const;
  base::Result<void> set_zoom(double factor) const;
  base::Result<void> eval(const std::string& script) const;
  base::Result<void> show_about(const About& about) const;
  // Main thread only (they answer at once).
  base::Result<bool> is_focused() const;
  base::Result<bool> is_visible() const;
  // Both answer through `done`, on the main thread, once the web view's
  // cookie store has answered.
  void set_cookie(const Cookie& cookie, std::function<void(base::Result<void>)> done) const;
  void cookies(const std::string& url, std::function<void(base::Result<std::vector<Cookie>>)> done) const;

 private:
  base::Result<void> request(std::function<base::Result<void>(Backend&)> op) const;
  base::Result<void> ask(std::function<base::Result<void>(Backend&)> op) const;
  std::weak_ptr<App> app_;
  std::string label_;
};

// One call of a host command by a page. Copies share the one reply: the first
// resolve or reject answers the page, later ones do nothing. Any thread.
class Invocation {
 public:
  Invocation(AppHandle app, std::string label, std::string page_url, std::string command, Json args,
             std::function<void(bool, Json)> reply);

  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }
  const std::string& label() const { return label_; }
  const std::string& page_url() const { return page_url_; }
  const AppHandle& app() const { return app_; }

  // Argument decoding; the error names the key and the command.
  base::Result<std::string> string_arg(const std::string& key) const;
  base::Result<bool> bool_arg(const std::string& key) const;
  // Absent or null gives nullopt.
  base::Result<std::optional<bool>> optional_bool_arg(const std::string& key) const;
  // Managed state for a command field; the error names the field and the command.
  template <typename T>
  base::Result<std::shared_ptr<T>> state(const std::string& field) const;

  void resolve(Json value) const;
  void reject(Json value) const;

 private:
  struct Reply {
    std::atomic<bool> done{false};
    std::function<void(bool, Json)> send;
  };
  base::Error state_missing(const std::string& field) const;

  AppHandle app_;
  std::string label_;
  std::string page_url_;
  std::string command_;
  Json args_;
  std::shared_ptr<Reply> reply_;
};

// Returns true when it handled the command (and will answer it, now or later).
using InvokeHandler = std::function<bool(const Invocation&)>;
using SingleInstanceHandler =
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
using MenuHandler = std::function<void(const AppHandle&, const std::string& id)>;
using TrayHostHandler = std::function<void(const AppHandle&, bool present)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using SetupHandler = std::function<base::Result<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent)>;

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return context_; }
  StateStore& state() { return state_; }
  Authority& authority() { return authority_; }
  // The async runtime shared by the program (worker threads).
  asio::io_context& runtime();

  std::optional<Window> get_window(const std::string& label);
  std::vector<Window> windows();
  // Builds a window and its web view. Main thread only.
  base::Result<Window> build_window(const WindowSpec& spec);

  // Runs `fn` on the main thread, after what is already queued.
  base::Result<void> run_on_main(std::function<void()> fn);
  bool on_main_thread() const;

  base::Result<Menu> default_menu();
  base::Result<void> set_menu(const Menu& menu);
  // The tray icon. `on_host` hears (on the main thread) whenever the desktop
  // starts or stops showing tray icons.
  base::Result<void> add_tray(const TrayIcon& icon, MenuHandler on_menu, TrayHostHandler on_host = {});
  // Whether the desktop shows the tray icon now, so that the user can reach
  // the program through it. Any thread.
  bool tray_host_present() const { return tray_host_.load(); }
  base::Result<std::filesystem::path> downloads_dir();

  // Runs `job` on a thread of its own, for blocking work that must not hold a
  // runtime thread. The exit clean-up requests the token and waits for every
  // such job, at most kBlockingAtExit; a job must end soon once its token is
  // requested, and leave nothing half-done should the process end under it.
  void run_blocking(std::function<void(std::stop_token)> job);
  // Requests every blocking job's token and waits for the jobs: all of them,
  // or at most `limit`. Whether every job ended; those that did not are left
  // running on their own, and the caller must then end the process without
  // destroying anything (this App included) they may still use. Part of the
  // exit clean-up; not from a blocking job.
  bool stop_blocking(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // How long a quit waits for the blocking jobs before the process ends anyway.
  static constexpr std::chrono::milliseconds kBlockingAtExit{1000};

  // Ends the event loop; the process exits with `code` after the exit clean-up.
  void exit(int code);
  // Ends the event loop like exit(0), then, after the exit clean-up, starts
  // `executable` (the running one when empty) with the process's arguments.
  void restart(std::filesystem::path executable = {});

  // Used by the backend seam and the builder; not for the program.
  Backend& backend() { return *backend_; }

 private:
  friend class Builder;
  friend class Application;
  friend class Core;
  App(Context context, std::unique_ptr<Backend> backend);

  Context context_;
  std::unique_ptr<Backend> backend_;
  StateStore state_;
  Authority authority_;
  std::unique_ptr<asio::io_context> runtime_;
  std::vector<std::thread> workers_;
  struct Blocking {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Where a job's end is announced; shared with the job's thread, which may
  // outlive this App when the exit stops waiting for it.
  struct BlockingEnds {
    std::mutex mutex;
    std::condition_variable ended;
  };
  std::shared_ptr<BlockingEnds> blocking_ends_ = std::make_shared<BlockingEnds>();
  std::mutex blocking_mutex_;
  std::stop_source blocking_stop_;
  std::vector<Blocking> blocking_;
  std::mutex restart_mutex_;
  std::optional<std::filesystem::path> restart_target_;
  std::vector<std::string> args_;
  mutable std::mutex labels_mutex_;
  std::vector<std::string> labels_;  // live windows, mirrored for other threads
  MenuHandler tray_handler_;
  TrayHostHandler tray_host_handler_;
  std::atomic<bool> tray_host_{false};
  struct Handlers;
  std::unique_ptr<Handlers> handlers_;
};

class Application {
 public:
  Application(Application&&) noexcept;
  ~Application();
  const AppHandle& handle() const { return app_; }
  // Runs the event loop on the calling (main) thread and ends the process
  // with the loop's exit code; never returns.
  [[noreturn]] void run(RunEventHandler on_run_event);

 private:
  friend class Builder;
  explicit Application(AppHandle app, std::vector<std::string> args);
  AppHandle app_;
  std::vector<std::string> args_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  // A second launch hands over to the running process, which calls `handler`
  // (on the main thread); the second process ends with status 0.
  Builder& single_instance(SingleInstanceHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    pending_state_.push_back([value](StateStore& store) { store.manage(value); });
    return *this;
  }
  Builder& on_menu_event(MenuHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHandler handler);
  // The process's arguments, kept for a restart and the second-launch hand-over.
  Builder& args(std::vector<std::string> args);

  // Builds the application on `backend` (normally platform_backend()).
  base::Result<Application> build(Context context, std::unique_ptr<Backend> backend);

 private:
  std::unique_ptr<App::Handlers> handlers_;
  std::vector<std::function<void(StateStore&)>> pending_state_;
  std::vector<std::string> args_;
};

// The host through which a backend reports events to `app`'s handlers.
// Application::run makes one itself; tests use this to drive an application
// on a fake backend without running an event loop.
std::unique_ptr<Host> make_host(const AppHandle& app);

template <typename T>
base::Result<std::shared_ptr<T>> Invocation::state(const std::string& field) const {
  if (auto value = app_->state().get<T>()) return value;
  return std::unexpected(state_missing(field));
}

}  // namespace shell
