// The seam between the shell's portable core and a platform backend (GTK +
// WebKitGTK now, AppKit + WKWebView later, a fake in the unit tests).
//
// The core decides; the backend only carries requests to the system. Windows
// are named by label. Unless a method says otherwise, the core calls the
// backend on the main thread only, and the backend calls the Host on the main
// thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/prestart.h"
#include "shell/types.h"

namespace shell {

// What the backend reports to the core. Implemented by the core.
class Host {
 public:
  virtual ~Host() = default;
  // The event loop is running; called once, before anything else.
  virtual void on_ready() = 0;
  // The user asked for the running program again (a second launch handed
  // over by the single-instance facility, or the platform's re-open request).
  virtual void on_second_instance(std::vector<std::string> args, std::string cwd) = 0;
  virtual void on_reopen() = 0;
  // A close request; returns true when the close is prevented.
  virtual bool on_close_requested(const std::string& label) = 0;
  // The window is gone (after the backend forgot it).
  virtual void on_destroyed(const std::string& label) = 0;
  // An item of the application menu (`id` its identifier).
  virtual void on_menu(const std::string& id) = 0;
  // An item of the tray icon's menu.
  virtual void on_tray_menu(const std::string& id) = 0;
  // Whether the desktop shows tray icons changed: `present` once something
  // that shows them (a status-notifier host, a system-tray manager) is there,
  // false once none is. Until the first call there is none.
  virtual void on_tray_host(bool present) = 0;
  // A page called a host command through the script bridge. `page_url` is the
  // calling document's address, stamped by the backend's isolated bridge, not
  // by the page. `reply(ok, value)` may be called from any thread, once.
  virtual void on_invoke(const std::string& label, const std::string& page_url, const std::string& command,
                         const Json& args, std::function<void(bool ok, Json value)> reply) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // --- any thread ---
  virtual bool on_main_thread() const = 0;
  // Queues `fn` to run on the main thread, in order; false when the loop is gone.
  virtual bool post(std::function<void()> fn) = 0;

  // --- lifecycle (main thread) ---
  // Whether the program has a display to show windows on. Without one it
  // cannot do anything useful, and start-up ends before anything else runs.
  virtual bool has_display() const = 0;
  // Claims the identifier on the desktop. Returns false when another process
  // already holds it and this launch was handed over to it (the caller then
  // exits with status 0); true when this process is the one that runs.
  virtual base::Result<bool> claim_single_instance(const std::string& identifier,
                                                   const std::vector<std::string>& args) = 0;
  // Runs the event loop until quit(); calls host.on_ready() once it runs.
  virtual int run(Host& host) = 0;
  virtual void quit(int code) = 0;

  // --- windows (main thread) ---
  virtual base::Result<void> create_window(const WindowSpec& spec) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual base::Result<void> show(const std::string& label) = 0;
  virtual base::Result<void> hide(const std::string& label) = 0;
  virtual base::Result<void> focus(const std::string& label) = 0;
  // Minimises the window: off the screen, but still listed in the desktop's
  // taskbar or dock, from which the user brings it back. A hidden window is
  // shown minimised.
  virtual base::Result<void> minimize(const std::string& label) = 0;
  virtual base::Result<bool> is_focused(const std::string& label) = 0;
  // Whether the window is shown (minimised or not), rather than hidden.
  virtual base::Result<bool> is_visible(const std::string& label) = 0;
  virtual base::Result<void> close(const std::string& label) = 0;
  virtual base::Result<void> navigate(const std::string& label, const std::string& url) = 0;
  virtual base::Result<void> reload(const std::string& label) = 0;
  virtual base::Result<void> set_zoom(const std::string& label, double factor) = 0;
  virtual base::Result<void> eval(const std::string& label, const std::string& script) = 0;
  // Shows the About box over the window, modal to it alone.
  virtual base::Result<void> show_about(const std::string& label, const About& about) = 0;
  // Both answer later, on the main thread: the store's own answer, so a
  // caller knows whether the cookie was written.
  virtual void set_cookie(const std::string& label, const Cookie& cookie,
                          std::function<void(base::Result<void>)> done) = 0;
  virtual void cookies(const std::string& label, const std::string& url,
                       std::function<void(base::Result<std::vector<Cookie>>)> done) = 0;

  // --- menus, tray, icons, paths (main thread) ---
  // The platform's usual application menu, with a "View" submenu among others.
  virtual Menu default_menu() = 0;
  virtual base::Result<void> set_menu(const Menu& menu) = 0;
  // Adds the tray icon, then reports through Host::on_tray_host whether the
  // desktop shows it, now and whenever that changes.
  virtual base::Result<void> add_tray(const TrayIcon& icon) = 0;
  // The icon of every window the program opens (title bar, window switcher),
  // in the sizes given, largest first; the window manager picks among them.
  // The core passes only images whose bytes match their sizes, before any
  // window exists. The backend scales nothing and keeps no copy it does not
  // need: the bytes stay valid for the life of the process.
  virtual base::Result<void> set_default_icon(const std::vector<IconImage>& images) = 0;
  virtual base::Result<std::filesystem::path> downloads_dir() = 0;
};

// The platform's backend; defined by the backend linked into the program.
// `program_name`, when given, is the name the desktop knows the program by
// (on Linux its window class and application id): the program's identifier,
// so that a window, its launcher and its notifications are matched to one
// another. A platform whose programs carry their identity in their bundle
// does not need it.
//
// `prestart` is what the launcher already started for the backend before it
// loaded the program's GUI part, for the backend to take over.
std::unique_ptr<Backend> platform_backend(const std::string& program_name = {},
                                          const Prestart& prestart = {});

}  // namespace shell
