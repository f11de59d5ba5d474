// Plain data shared by the shell's portable core, its backends and the program.
// Thread rules: plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace shell {

using Json = nlohmann::json;

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // host only, no leading dot
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  // Seconds since the epoch; nullopt for a session cookie.
  std::optional<int64_t> expires;
};

// A download about to start (requested: `destination` may be replaced) or
// finished (finished: `destination` is the final path if any, `success` set).
struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  std::string url;
  std::filesystem::path destination;
  bool success = false;
  std::string error;  // finished without success: why, as the web view puts it
  // The handler's own note about this download: what it sets on the requested
  // event comes back unchanged with the finished one.
  std::string note;
};

// What happened to a window's page, as its backend saw it (main frame only).
struct PageEvent {
  enum class Kind {
    loaded,            // the main frame committed to a document at `url`
    failed,            // the main frame's load of `url` failed (see `failure`)
    shown,             // the window went from hidden to visible
    network_back,      // the system reports the network available again
    retry_requested,   // the user asked to reload while the program's own page showed
    navigating,        // the program itself sends the window to `url` (a sign-in, say)
    terminated,        // the engine's process behind the page ended (`termination` says how)
    engine_restarted,  // the engine's network process ended and another took its place
    engine_stopped,    // the engine's network process keeps ending: none is started until the user asks
  };
  // How the engine's process behind a page ended.
  enum class Termination {
    crashed,       // a crash, or killed from outside
    memory_limit,  // the engine ended it for using too much memory
    by_program,    // the program ended it on purpose
  };
  // Why a load failed, in the backend's reading of the engine's error.
  enum class Failure {
    none,
    cancelled,       // stopped before it finished (a newer load, the user)
    policy,          // the program's own policy stopped it (cancelled navigation, download)
    refused,         // connection refused
    unreachable,     // no route to the host or no network
    name_not_found,  // the host name did not resolve
    timed_out,       // no answer in time
    tls,             // the server's certificate is not trusted (bad, expired, unknown)
    http_status,     // the document came with a server error status (`status`)
    other            // any other network failure
  };
  Kind kind = Kind::loaded;
  std::string url;
  Failure failure = Failure::none;
  int status = 0;                                  // http_status: the answer's status code
  std::string message;                             // the engine's own words, for the record
  Termination termination = Termination::crashed;  // terminated only
};

// A page's request for something beyond the page itself, which the engine
// leaves to the program.
struct PermissionRequest {
  enum class Kind {
    clipboard_read,  // navigator.clipboard.read() / readText()
    media,           // camera, microphone or the screen (see the flags)
    geolocation,
    notifications,  // the web's own Notification API
    midi,
    other,  // pointer lock, media keys, device names, storage access, ...
  };
  Kind kind = Kind::other;
  // The address of the document in the window's top frame. The engine does
  // not say which frame asked: it lets a frame of another origin ask for
  // media only when the top document delegated them to it (its permissions
  // policy), and for the clipboard only within the frame's own gesture.
  std::string url;
  // Counts the top frame's documents: a reload or a navigation gives a new one.
  uint64_t document = 0;
  // The user's latest input (a pointer button, a key, a touch) reached the
  // top document itself, not a frame in it: a gesture is the frame's that
  // took the input.
  bool input_in_top_frame = false;
  bool camera = false;
  bool microphone = false;
  bool screen = false;
};

// What a window answers a permission request with; `ask` puts `question` to
// the user in a native prompt modal to the window.
struct PermissionDecision {
  enum class Answer { allow, deny, ask };
  Answer answer = Answer::deny;
  std::string question;
};

// Files the user dropped on a window's page from another program (a file
// manager, say). The engine hands the page none of them by itself.
struct FileDrop {
  struct File {
    std::string name;  // as the page sees it: the file's display name
    uint64_t size = 0;
    bool regular = true;  // false: a folder, a device, a socket...
  };
  std::string url;  // the address of the document in the window's top frame
  std::vector<File> files;
};

// What a window does with a drop: its top document gets the regular files,
// or nothing. `error`, a code, says why a drop the page could have had was
// refused; the backend reports it on its one line.
struct DropDecision {
  bool deliver = false;
  // While the drag lasts, the page's drag events may say that files come,
  // and of which kinds (never their names): for a drop the page could have
  // had, whether it then gets the files or not.
  bool announce = false;
  std::string error;
};

// Everything a window and its web view are built with. The handlers run on
// the main thread, inside the web view's callbacks.
struct WindowSpec {
  std::string label;
  std::string url;  // start address, loaded as a remote page
  std::string title;
  int width = 800;  // inner size in logical pixels
  int height = 600;
  std::string user_agent;
  std::string init_script;  // top frame only, before the page's own scripts
  // A window built hidden still loads its start address: the program can show
  // it later, once it is ready for the user.
  bool visible = true;
  // Every navigation of every frame: true allows it, false cancels it.
  std::function<bool(const std::string& url)> on_navigation;
  // A request for a new window (link target, script): true would allow one;
  // the program always answers false.
  std::function<bool(const std::string& url)> on_new_window;
  // Downloads: may replace `destination` when requested; true lets it go on.
  std::function<bool(DownloadEvent& event)> on_download;
  // The page's main-frame loads and the window's moments. For a failed load
  // it may answer with a page of the program's own (a complete HTML
  // document) that the window shows instead of the engine's error page; that
  // page is loaded locally, with no address of its own ("about:blank"), so
  // it shares no origin with any site and reaches none of the commands a
  // capability grants by origin.
  std::function<std::optional<std::string>(const PageEvent& event)> on_page;
  // A page's permission request; without a handler every request is denied.
  std::function<PermissionDecision(const PermissionRequest& request)> on_permission;
  // The user's answer to a prompt that on_permission asked for.
  std::function<void(const PermissionRequest& request, bool allowed)> on_permission_answered;
  // Files dropped on the page, or dragged over it (then only `announce`
  // counts); without a handler the page gets none and learns of none.
  std::function<DropDecision(const FileDrop& drop)> on_file_drop;
};

// One entry of a menu. Submenus hold their entries; predefined entries are the
// platform's standard commands (quit, copy, ...) carried out by the backend.
struct MenuEntry {
  enum class Kind { item, separator, submenu, predefined };
  Kind kind = Kind::item;
  std::string id;           // item identifier, or the predefined command's name
  std::string text;         // item text or submenu title
  std::string accelerator;  // "CmdOrCtrl+R" notation; empty for none
  bool enabled = true;
  std::vector<MenuEntry> entries;  // submenu only

  static MenuEntry item(std::string id, std::string text, std::string accelerator = {}, bool enabled = true);
  static MenuEntry separator();
  static MenuEntry submenu(std::string title, std::vector<MenuEntry> entries);
  static MenuEntry predefined(std::string command, std::string text, std::string accelerator = {});
};

struct Menu {
  std::vector<MenuEntry> entries;  // the top-level entries, in order
};

// What a window's About box shows. Links (the website, the support mail
// address as a "mailto:" link) leave the program by the window's new-window
// rules; the icon is the program's window icon. Nothing of it is fetched.
struct About {
  std::string name;
  std::string version;
  std::string copyright;  // one line: copyright and licence
  std::string website;
  std::string support_mail;  // a "mailto:" link
};

// One size of an icon: `size` x `size` pixels of 8-bit RGBA, rows top to
// bottom. The bytes are read-only data that outlive the program's use of them
// (the program's own image data): nobody copies or frees them.
struct IconImage {
  int size = 0;
  std::span<const uint8_t> rgba;
};

// A status-bar (tray) icon: an RGBA image and a menu of items.
struct TrayIcon {
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  int width = 0;
  int height = 0;
  Menu menu;
};

enum class WindowEventKind { close_requested, destroyed };

// A window event; for close_requested the handler may prevent the close.
struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

enum class RunEvent { ready, reopen, exit_requested, exit };

}  // namespace shell
