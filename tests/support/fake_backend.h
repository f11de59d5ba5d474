// A shell backend for unit tests: windows, menus and the tray live in memory,
// every call is recorded, and any operation can be made to fail on demand.
// The thread that created it is the main thread; posted work waits in a queue
// until the test calls drain().
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/backend.h"

namespace fake {

struct FakeWindow {
  shell::WindowSpec spec;
  bool visible = true;
  bool minimized = false;  // until focused again
  bool focused = false;
  double zoom = 1.0;
  std::string url;
  std::vector<std::string> scripts;  // evaluated scripts, in order
  std::vector<shell::About> abouts;  // About boxes shown over it, in order
};

class Backend final : public shell::Backend {
 public:
  Backend() : main_(std::this_thread::get_id()) {}

  // --- what the test sets up ---
  // Makes operation `op` ("show", "hide", "focus", "minimize", "is_focused", "is_visible", "set_zoom",
  // "reload", "eval", "show_about", "navigate", "set_cookie", "cookies", "create_window",
  // "set_menu", "add_tray", "set_default_icon", "downloads_dir") fail with
  // `message`.
  void fail(const std::string& op, const std::string& message);
  void succeed(const std::string& op);
  // Replaces the default application menu the backend offers.
  void set_default_menu(shell::Menu menu);
  void set_downloads(std::filesystem::path dir) { downloads_ = std::move(dir); }
  // Whether claim_single_instance finds another process holding the name.
  void set_other_instance(bool running) { other_instance_ = running; }
  // Whether there is a display to show windows on (there is by default).
  void set_display(bool present) { display_ = present; }

  // --- what the test looks at ---
  std::map<std::string, FakeWindow>& windows() { return windows_; }
  const shell::Menu& installed_menu() const { return menu_; }
  bool menu_installed() const { return menu_installed_; }
  const std::vector<shell::TrayIcon>& trays() const { return trays_; }
  // The default window icon the core set, its sizes; empty when it set none.
  const std::vector<shell::IconImage>& default_icon() const { return default_icon_; }
  std::vector<std::string> calls() const;  // "show studio", "set_zoom studio 1.25", ...
  std::optional<int> quit_code() const { return quit_code_; }
  std::vector<shell::Cookie> cookie_jar;
  // When false, a cookie write answers success yet the jar never holds it.
  bool store_keeps_cookies = true;

  // Runs the queued main-thread work, including work queued meanwhile.
  void drain();
  // Simulates a user event through the host the core passed to run().
  shell::Host* host() { return host_; }
  // Destroys a window the way the platform does: forgets it, then tells the host.
  void destroy(const std::string& label);

  // --- shell::Backend ---
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  bool has_display() const override { return display_; }
  bool post(std::function<void()> fn) override;
  base::Result<bool> claim_single_instance(const std::string& identifier,
                                           const std::vector<std::string>& args) override;
  int run(shell::Host& host) override;
  void quit(int code) override;
  base::Result<void> create_window(const shell::WindowSpec& spec) override;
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
  base::Result<void> show_about(const std::string& label, const shell::About& about) override;
  void set_cookie(const std::string& label, const shell::Cookie& cookie,
                  std::function<void(base::Result<void>)> done) override;
  void cookies(const std::string& label, const std::string& url,
               std::function<void(base::Result<std::vector<shell::Cookie>>)> done) override;
  shell::Menu default_menu() override;
  base::Result<void> set_menu(const shell::Menu& menu) override;
  base::Result<void> add_tray(const shell::TrayIcon& icon) override;
  base::Result<void> set_default_icon(const std::vector<shell::IconImage>& images) override;
  base::Result<std::filesystem::path> downloads_dir() override;

 private:
  base::Result<void> check(const std::string& op, const std::string& call);
  FakeWindow* find(const std::string& label);

  std::thread::id main_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
  std::map<std::string, FakeWindow> windows_;
  std::optional<shell::Menu> default_menu_;
  shell::Menu menu_;
  bool menu_installed_ = false;
  std::vector<shell::TrayIcon> trays_;
  std::vector<shell::IconImage> default_icon_;
  std::filesystem::path downloads_ = "/tmp/fake-downloads";
  bool other_instance_ = false;
  bool display_ = true;
  std::optional<int> quit_code_;
  shell::Host* host_ = nullptr;
};

// The usual application menu: File, Edit, View, Window, Help.
shell::Menu standard_menu();

// An application on a fake backend, ready for tests: the handle, the backend
// (owned by the application) and the host the core registered.
struct TestApp {
  shell::AppHandle app;
  Backend* backend = nullptr;
  std::unique_ptr<shell::Host> host;

  TestApp() = default;
  TestApp(shell::AppHandle a, Backend* b, std::unique_ptr<shell::Host> h)
      : app(std::move(a)), backend(b), host(std::move(h)) {}
  TestApp(TestApp&& other) noexcept { *this = std::move(other); }
  TestApp& operator=(TestApp&& other) noexcept;
  // Window handlers may hold the application handle (a studio window's
  // handlers hold the Cloud record, which holds it): dropping the windows
  // breaks that cycle so the application really goes away.
  ~TestApp();
};

// Builds an application on a fresh fake backend with `builder`, then lets the
// core reach the host with on_ready() (running the set-up step, if any).
// `context` defaults to an empty one.
TestApp start(shell::Builder& builder, shell::Context context = {});

}  // namespace fake
