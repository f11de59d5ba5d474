/*
 * Answers shell calls from in-memory state so tests can inspect what the application asked for.
 * Most operations first go through check(), which logs the call and applies an injected failure,
 * and then update a window record, the cookie jar, the menu or the trays. start() builds the
 * application around a new backend, wraps its handle in a host and passes that to run(), which
 * calls on_ready() and drains the queue. The mutex covers the call log, the injected failures and
 * the work queue; window, menu and tray state is touched without it, so keep that to one thread.
 */
#include "support/fake_backend.h"

#include <sstream>
#include <utility>

namespace fake {

// The failure stays in force for each later call of `op` until succeed() removes it; a second
// fail() for the same `op` replaces the message.
void Backend::fail(const std::string& op, const std::string& message) {
  std::lock_guard lock(mutex_);
  failures_[op] = message;
}

void Backend::succeed(const std::string& op) {
  std::lock_guard lock(mutex_);
  failures_.erase(op);
}

void Backend::set_default_menu(shell::Menu menu) {
  default_menu_ = std::move(menu);
}

std::vector<std::string> Backend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Logs the call before looking for a failure, so calls() also lists the attempts that were made to
// fail. Failures match on `op` alone, whatever the label in `call`.
base::Result<void> Backend::check(const std::string& op, const std::string& call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
  if (auto it = failures_.find(op); it != failures_.end()) return base::fail(it->second);
  return {};
}

// Null for an unknown label. The pointer stays valid while other windows come and go, since map
// nodes don't move, but not past the erasure of this one.
FakeWindow* Backend::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

bool Backend::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Once quit() has set a code, new work is refused; work already queued still runs in drain().
  if (quit_code_) return false;
  queue_.push_back(std::move(fn));
  return true;
}

void Backend::drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released: the work may itself call post() or any operation that logs,
    // and the mutex is not recursive.
    next();
  }
}

base::Result<bool> Backend::claim_single_instance(const std::string& identifier,
                                                  const std::vector<std::string>&) {
  if (auto ok = check("claim_single_instance", "claim_single_instance " + identifier); !ok) {
    return std::unexpected(ok.error());
  }
  return !other_instance_;
}

// Returns as soon as the queue is empty instead of waiting for quit(); the result is 0 if no code
// was set. The host pointer is kept afterwards for destroy(), so the host must outlive later
// window closings.
int Backend::run(shell::Host& host) {
  host_ = &host;
  host.on_ready();
  drain();
  return quit_code_.value_or(0);
}

void Backend::quit(int code) {
  std::lock_guard lock(mutex_);
  calls_.push_back("quit " + std::to_string(code));
  quit_code_ = code;
}

void Backend::destroy(const std::string& label) {
  // Erased first, so a host that asks for window_labels() in on_destroyed() no longer finds it.
  windows_.erase(label);
  if (host_) host_->on_destroyed(label);
}

base::Result<void> Backend::create_window(const shell::WindowSpec& spec) {
  if (auto ok = check("create_window", "create_window " + spec.label); !ok) return ok;
  FakeWindow window;
  window.spec = spec;
  window.url = spec.url;
  window.visible = spec.visible;
  // A label already in use gets a fresh record: its earlier scripts, zoom and focus are gone, and
  // the host is not told.
  windows_[spec.label] = std::move(window);
  return {};
}

std::vector<std::string> Backend::window_labels() {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

// Shared body of the window operations that return Result<void>; it relies on a parameter called
// `label`. An injected failure wins over "window_not_found", and the call is logged even for an
// unknown label. A comma in `body` must sit inside parentheses, or the preprocessor splits the
// argument.
#define FAKE_WINDOW_OP(name, body)                                            \
  if (auto ok = check(name, std::string(name) + " " + label); !ok) return ok; \
  FakeWindow* window = find(label);                                           \
  if (!window) return base::fail("window_not_found");                         \
  body;                                                                       \
  return {}

base::Result<void> Backend::show(const std::string& label) {
  FAKE_WINDOW_OP("show", window->visible = true);
}
base::Result<void> Backend::hide(const std::string& label) {
  FAKE_WINDOW_OP("hide", window->visible = false);
}
// Focus is exclusive, so the loop visits every window: with "a" focused, focus("b") clears it on
// "a" and sets it on "b". Visibility is left alone.
base::Result<void> Backend::focus(const std::string& label) {
  FAKE_WINDOW_OP(
      "focus", for (auto& [l, w]
                    : windows_) {
        w.focused = (l == label);
        if (l == label) w.minimized = false;
      });
}
// A minimized window still counts as visible, and show() does not restore it; focus() does.
base::Result<void> Backend::minimize(const std::string& label) {
  FAKE_WINDOW_OP("minimize", window->visible = window->minimized = true; window->focused = false);
}
base::Result<void> Backend::close(const std::string& label) {
  if (auto ok = check("close", "close " + label); !ok) return ok;
  if (!find(label)) return base::fail("window_not_found");
  // Goes through destroy() so the host hears of it; a failed close leaves the window in place and
  // the host uninformed.
  destroy(label);
  return {};
}
base::Result<void> Backend::navigate(const std::string& label, const std::string& url) {
  FAKE_WINDOW_OP("navigate", window->url = url);
}
base::Result<void> Backend::reload(const std::string& label) {
  FAKE_WINDOW_OP("reload", (void)window);
}
base::Result<void> Backend::eval(const std::string& label, const std::string& script) {
  FAKE_WINDOW_OP("eval", window->scripts.push_back(script));
}
base::Result<void> Backend::show_about(const std::string& label, const shell::About& about) {
  FAKE_WINDOW_OP("show_about", window->abouts.push_back(about));
}
#undef FAKE_WINDOW_OP

// `done` runs exactly once, before this returns, on the caller's thread and with the mutex free.
void Backend::set_cookie(const std::string& label, const shell::Cookie& cookie,
                         std::function<void(base::Result<void>)> done) {
  if (auto ok = check("set_cookie", "set_cookie " + label); !ok) {
    done(ok);
    return;
  }
  if (!find(label)) {
    done(base::fail("window_not_found"));
    return;
  }
  if (store_keeps_cookies) cookie_jar.push_back(cookie);
  done({});
}

base::Result<void> Backend::set_zoom(const std::string& label, double factor) {
  std::ostringstream call;
  // A stream keeps the logged number short: 1.25 is logged as "1.25", where std::to_string would
  // give "1.250000".
  call << "set_zoom " << label << " " << factor;
  if (auto ok = check("set_zoom", call.str()); !ok) return ok;
  FakeWindow* window = find(label);
  if (!window) return base::fail("window_not_found");
  window->zoom = factor;
  return {};
}

base::Result<bool> Backend::is_focused(const std::string& label) {
  if (auto ok = check("is_focused", "is_focused " + label); !ok) return std::unexpected(ok.error());
  FakeWindow* window = find(label);
  if (!window) return base::fail("window_not_found");
  return window->focused;
}

base::Result<bool> Backend::is_visible(const std::string& label) {
  if (auto ok = check("is_visible", "is_visible " + label); !ok) return std::unexpected(ok.error());
  FakeWindow* window = find(label);
  if (!window) return base::fail("window_not_found");
  return window->visible;
}

void Backend::cookies(const std::string& label, const std::string& url,
                      std::function<void(base::Result<std::vector<shell::Cookie>>)> done) {
  if (auto ok = check("cookies", "cookies " + label + " " + url); !ok) {
    done(std::unexpected(ok.error()));
    return;
  }
  // Label and address only reach the log: the whole jar is returned unfiltered, even for a label
  // with no window.
  done(cookie_jar);
}

shell::Menu Backend::default_menu() {
  return default_menu_ ? *default_menu_ : standard_menu();
}

base::Result<void> Backend::set_menu(const shell::Menu& menu) {
  if (auto ok = check("set_menu", "set_menu"); !ok) return ok;
  menu_ = menu;
  menu_installed_ = true;
  return {};
}

base::Result<void> Backend::add_tray(const shell::TrayIcon& icon) {
  if (auto ok = check("add_tray", "add_tray"); !ok) return ok;
  trays_.push_back(icon);
  return {};
}

base::Result<void> Backend::set_default_icon(const std::vector<shell::IconImage>& images) {
  std::string sizes;
  // Sizes 16 and 32 are logged as "set_default_icon 16 32"; the failure key stays the bare
  // operation name.
  for (const auto& image : images) sizes += " " + std::to_string(image.size);
  if (auto ok = check("set_default_icon", "set_default_icon" + sizes); !ok) return ok;
  default_icon_ = images;
  return {};
}

base::Result<std::filesystem::path> Backend::downloads_dir() {
  if (auto ok = check("downloads_dir", "downloads_dir"); !ok) return std::unexpected(ok.error());
  return downloads_;
}

shell::Menu standard_menu() {
  using shell::MenuEntry;
  shell::Menu menu;
  menu.entries.push_back(MenuEntry::submenu(
      "File", {MenuEntry::predefined("close-window", "Close Window", "CmdOrCtrl+W"), MenuEntry::separator(),
               MenuEntry::predefined("quit", "Quit", "CmdOrCtrl+Q")}));
  menu.entries.push_back(
      MenuEntry::submenu("Edit", {MenuEntry::predefined("copy", "Copy", "CmdOrCtrl+C"),
                                  MenuEntry::predefined("paste", "Paste", "CmdOrCtrl+V")}));
  menu.entries.push_back(
      MenuEntry::submenu("View", {MenuEntry::predefined("fullscreen", "Full Screen", "F11")}));
  menu.entries.push_back(MenuEntry::submenu("Window", {MenuEntry::predefined("minimize", "Minimize")}));
  menu.entries.push_back(MenuEntry::submenu("Help", {}));
  return menu;
}

TestApp& TestApp::operator=(TestApp&& other) noexcept {
  if (this != &other) {
    // Must come before `app` is replaced: the application owns the backend, which may go away with
    // the old handle.
    if (backend) backend->windows().clear();
    app = std::move(other.app);
    // Nulling the source keeps its destructor from clearing the windows of the application that
    // just moved here.
    backend = std::exchange(other.backend, nullptr);
    host = std::move(other.host);
  }
  return *this;
}

TestApp::~TestApp() {
  if (backend) backend->windows().clear();
  // The update task may have a check in flight; it must not outlive the test.
  if (app) app->stop_blocking();
}

TestApp start(shell::Builder& builder, shell::Context context) {
  auto backend = std::make_unique<Backend>();
  // Taken before build() receives ownership; from then on the pointer is good only while the
  // application lives.
  Backend* raw = backend.get();
  auto application = builder.build(std::move(context), std::move(backend));
  // A failed build gives an empty TestApp, recognisable by its null backend.
  if (!application) return {};
  TestApp test{application->handle(), raw, shell::make_host(application->handle())};
  raw->run(*test.host);
  return test;
}

}  // namespace fake
