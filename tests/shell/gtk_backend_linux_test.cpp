// The GTK + WebKitGTK backend against a real display (Xvfb in CI) and a local
// HTTP server: the script bridge, navigation and new-window decisions,
// downloads, cookies, window lifecycle, zoom and the main-thread queue.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include "shell/backend.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/menu.h"
#include "shell/gtk/rendering.h"

// Last: its macros (None, Status, ...) would clash with names in the headers above.
#include <X11/Xlib.h>

// Under LeakSanitizer: the system's font, script-engine and bus libraries keep
// caches for the life of the process, which are not this program's leaks.
extern "C" const char* __lsan_default_suppressions() {
  // The sanitizer looks this function up by name, hence the C linkage. Each line of the text is
  // one suppression.
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace {

namespace fs = std::filesystem;
using shell::Json;

// A private home so the web view's data, the Downloads folder and the XDG
// user-dirs file are the test's own. GLib reads them once, so this runs
// before any test.
class PrivateHome : public ::testing::Environment {
 public:
  // Kept inside a function so that the path exists on first use: the constructor below runs while
  // globals are still being initialised.
  static fs::path& root() {
    static fs::path path;
    return path;
  }
  PrivateHome() {
    // mkdtemp writes the chosen name into the array it is given, so this must be a writable local
    // and not a pointer to a literal.
    char pattern[] = "/tmp/pellix-gtk-test-XXXXXX";
    root() = mkdtemp(pattern);
    fs::create_directories(root() / ".config");
    fs::create_directories(root() / "dl");
    fs::create_directories(root() / "cache");
    fs::create_directories(root() / "run");
    // The folder is called dl, so a test can tell a value read from this file from a default name.
    // $HOME goes into the file as it stands and is expanded by whoever reads it.
    std::ofstream(root() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n";
    setenv("HOME", root().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root() / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
    // The tray image test searches this folder for the file that the backend writes.
    setenv("XDG_RUNTIME_DIR", (root() / "run").c_str(), 1);
  }
  void TearDown() override {
    // With an error code passed in, a folder that cannot be removed completely does not throw at
    // the end of the run.
    std::error_code ignored;
    fs::remove_all(root(), ignored);
  }
};
// gtest owns the environment from here on. The set-up sits in the constructor and not in SetUp(),
// so it happens during static initialisation, before main() starts.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

bool have_display() {
  return getenv("DISPLAY") != nullptr && *getenv("DISPLAY") != '\0';
}

// Pumps the main loop until `done` holds; false after a generous bound, so a
// broken backend fails the test instead of hanging it.
bool wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // Does not block: with nothing to dispatch it returns FALSE at once, and the short sleep keeps
    // the loop from spinning. A blocking iteration could sit past the deadline without checking
    // it.
    if (g_main_context_iteration(nullptr, FALSE) == FALSE)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Serves fixed pages on 127.0.0.1 (and so on "localhost", another origin).
class Server {
 public:
  struct Page {
    std::string type;
    std::string body;
    std::map<std::string, std::string> headers;
  };

  Server() : server_(soup_server_new(nullptr, nullptr)) {
    // A null path makes this the handler for all addresses. It gets `this` as its data, so the
    // Server has to stay where it is while it is listening.
    soup_server_add_handler(server_, nullptr, &Server::serve, this, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system choose a free port, which is then read back from the server's own
    // address. Test runs side by side therefore do not compete for one.
    EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    // Both the list and the addresses in it belong to the caller, so each element is released
    // along with the list.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~Server() {
    // Stops listening before the object goes, so that no later request is handed a dead `self`.
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  void add(const std::string& path, Page page) { pages_[path] = std::move(page); }
  void add_html(const std::string& path, const std::string& body) { add(path, {"text/html", body, {}}); }

 private:
  // Runs on the same main loop that wait_until() pumps. A request gets its page only while a test
  // keeps that loop turning, and `pages_` needs no lock.
  static void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self) {
    auto& pages = static_cast<Server*>(self)->pages_;
    const auto it = pages.find(path);
    if (it == pages.end()) {
      soup_server_message_set_status(message, 404, nullptr);
      return;
    }
    soup_server_message_set_status(message, 200, nullptr);
    for (const auto& [name, value] : it->second.headers) {
      soup_message_headers_append(soup_server_message_get_response_headers(message), name.c_str(),
                                  value.c_str());
    }
    // The body is copied into the response, so sending it does not depend on the stored page
    // staying unchanged.
    soup_server_message_set_response(message, it->second.type.c_str(), SOUP_MEMORY_COPY,
                                     it->second.body.data(), it->second.body.size());
  }

  SoupServer* server_;
  guint port_ = 0;
  std::map<std::string, Page> pages_;
};

struct Call {
  std::string label;
  std::string url;
  std::string command;
  Json args;
};

// Records what the backend reports; bridge calls are answered by `answer`
// (default: resolve with the arguments).
class RecordingHost : public shell::Host {
 public:
  // on_ready() calls this without a check, and an empty std::function throws. run_in_loop() sets
  // it before each run.
  std::function<void()> ready;
  // Receives a reference to the stored call and the reply to use, which may be kept and called
  // later, even from another thread.
  std::function<void(const Call&, std::function<void(bool, Json)>)> answer;
  std::vector<Call> calls;
  std::vector<std::string> destroyed;
  std::vector<std::string> menu_ids;
  std::vector<bool> tray_hosts;
  bool prevent_close = false;
  int close_requests = 0;

  void on_ready() override { ready(); }
  void on_second_instance(std::vector<std::string>, std::string) override {}
  void on_reopen() override {}
  bool on_close_requested(const std::string&) override {
    ++close_requests;
    // True keeps the window open. The counter lets a test see that the question was asked even
    // when nothing else changes.
    return prevent_close;
  }
  void on_destroyed(const std::string& label) override { destroyed.push_back(label); }
  void on_menu(const std::string& id) override { menu_ids.push_back(id); }
  void on_tray_menu(const std::string& id) override { menu_ids.push_back(id); }
  void on_tray_host(bool present) override { tray_hosts.push_back(present); }
  void on_invoke(const std::string& label, const std::string& page_url, const std::string& command,
                 const Json& args, std::function<void(bool, Json)> reply) override {
    // The call is recorded before it is answered, so a test finds it even if the answer is
    // delayed. The reference passed on points into the vector and may go stale once another call
    // is added; a handler that answers later must copy what it needs.
    calls.push_back({label, page_url, command, args});
    if (answer) {
      answer(calls.back(), std::move(reply));
    } else {
      reply(true, args);
    }
  }

  // The first call of `command` once it has arrived.
  const Call* wait_for(const std::string& command) {
    // The result points into `calls`, so it has to be read before the loop is pumped again, when a
    // new call may move the elements. It stays null if the wait runs out, which is why callers
    // assert on it first.
    const Call* found = nullptr;
    wait_until([&] {
      for (const auto& call : calls) {
        if (call.command == command) found = &call;
      }
      return found != nullptr;
    });
    return found;
  }
};

// Runs `body` inside the backend's loop, then ends the loop.
void run_in_loop(shell::Backend& backend, RecordingHost& host, const std::function<void()>& body) {
  // The body runs inside the ready callback, on the loop's own thread, and wait_until() pumps the
  // same loop from within it. A failed ASSERT in the body leaves only the body, so quit() is still
  // reached and run() returns. The callback refers to this function's arguments and is valid only
  // during this run.
  host.ready = [&] {
    body();
    backend.quit(0);
  };
  EXPECT_EQ(backend.run(host), 0);
}

shell::WindowSpec spec_for(const std::string& label, const std::string& url) {
  shell::WindowSpec spec;
  spec.label = label;
  spec.url = url;
  spec.title = "Test window";
  spec.width = 640;
  spec.height = 400;
  // The bridge test reads this back from the page as navigator.userAgent.
  spec.user_agent = "PellixTest/1";
  return spec;
}

// The toplevel the user sees with this title (menus are toplevels too).
GtkWindow* toplevel_titled(const std::string& title) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    // A toplevel may have no title, and comparing a null pointer with a string is not allowed.
    const char* text = gtk_window_get_title(GTK_WINDOW(item->data));
    if (text != nullptr && title == text) found = GTK_WINDOW(item->data);
  }
  // Only the list is freed; the windows in it are not owned by the caller.
  g_list_free(toplevels);
  return found;
}

// Delivers a key press to `window` as the X server would, keycode included
// (GTK matches accelerators by keycode).
void press(GdkWindow* window, guint keyval, GdkModifierType modifiers) {
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // Finds the physical key and group that produce the symbol on this display's keyboard, and the
  // first entry is used. If the layout has no such key the function ends here, before an event
  // exists.
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count));
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free() drops a reference to the window, so the event must own one of its own.
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = modifiers;
  event->key.keyval = keyval;
  event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  event->key.group = static_cast<guint8>(keys[0].group);
  // An event built by hand names no device, so the seat's keyboard is filled in as for a real key
  // press.
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
  g_free(keys);
}

// Pages say when they have loaded, so that scripts are evaluated in them and
// not in the document they replace.
constexpr const char* kLoaded = "<script>window.__PELLIX__.invoke('loaded', {});</script>";

// Reports a page value to the host as the command "result".
std::string report(const std::string& expression) {
  // The parentheses keep the expression together as one value inside the object literal, whatever
  // operators it contains.
  return "window.__PELLIX__.invoke('result', {value: (" + expression + ")});";
}

class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns at once, so without a display no backend is created and the test body
    // does not run.
    if (!have_display()) GTEST_SKIP() << "no DISPLAY";
    backend = shell::platform_backend();
  }
  std::unique_ptr<shell::Backend> backend;
  RecordingHost host;
  Server server;
};

TEST_F(GtkBackendTest, BridgeCallsCarryTheTopDocumentsAddressAndGetAnswers) {
  // The page turns each answer into another call: echo leads to `resolved`, fail to `rejected` and
  // late to `late-done`. The host's record thus shows both directions of the bridge.
  server.add_html(
      "/page",
      "<script>"
      "window.__PELLIX__.invoke('echo', {n: 1}).then(v => window.__PELLIX__.invoke('resolved', v));"
      "window.__PELLIX__.invoke('fail', {}).catch(v => window.__PELLIX__.invoke('rejected', {v}));"
      "window.__PELLIX__.invoke('late', {}).then(v => window.__PELLIX__.invoke('late-done', {v}));"
      "window.__PELLIX__.invoke('env', {ua: navigator.userAgent, init: window.initRan === true});"
      "window.__PELLIX__.invoke('handler', {type: typeof (window.webkit && window.webkit.messageHandlers"
      " && window.webkit.messageHandlers.pellix)});"
      "</script><iframe src='" +
          server.url("/frame", "localhost") + "'></iframe>");
  // A frame of another origin: no bridge of its own, and no way into the top document's.
  server.add_html("/frame",
                  "<script>"
                  "parent.postMessage({bridge: typeof window.__PELLIX__}, '*');"
                  "try { parent.document.dispatchEvent(new CustomEvent('pellix:bridge-request',"
                  " {detail: JSON.stringify({id: 9, command: 'from-frame', args: {}})})); } catch (e) {}"
                  "</script>");
  // Lives outside the callback so that it can be joined after the loop has ended; destroying a
  // thread that is still joinable would end the process.
  std::thread worker;
  host.answer = [&](const Call& call, std::function<void(bool, Json)> reply) {
    if (call.command == "fail") {
      reply(false, Json("not allowed"));
    } else if (call.command == "late") {
      // Answered from another thread, as asynchronous commands are.
      worker = std::thread([reply] { reply(true, Json{{"from", "worker"}}); });
    } else {
      reply(true, call.args);
    }
  };
  run_in_loop(*backend, host, [&] {
    auto spec = spec_for("main", server.url("/page"));
    // Runs before the page's own scripts, as `init` confirms. It also passes on what the frame
    // saw: the frame has no bridge to report through, so it posts a message and the top document
    // makes the call for it.
    spec.init_script = "window.initRan = true; window.addEventListener('message', (e) => { " +
                       report("e.data.bridge") + " });";
    ASSERT_TRUE(backend->create_window(spec));

    const Call* resolved = host.wait_for("resolved");
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->args, (Json{{"n", 1}}));
    EXPECT_EQ(resolved->label, "main");
    EXPECT_EQ(resolved->url, server.url("/page"));

    const Call* rejected = host.wait_for("rejected");
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->args, (Json{{"v", "not allowed"}}));

    const Call* late = host.wait_for("late-done");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->args, (Json{{"v", {{"from", "worker"}}}}));

    const Call* env = host.wait_for("env");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->args, (Json{{"ua", "PellixTest/1"}, {"init", true}}));

    const Call* handler = host.wait_for("handler");
    ASSERT_NE(handler, nullptr);
    // The expression yields "undefined" whichever link of the chain is missing: the page finds no
    // native handler under this name beside the bridge object.
    EXPECT_EQ(handler->args, (Json{{"type", "undefined"}}));

    const Call* frame = host.wait_for("result");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->args, (Json{{"value", "undefined"}}));
    // The frame posts its message and tries to raise the request event in its parent within one
    // script. Once `result` has arrived, a call that had got through would be looked for here
    // among all those recorded.
    for (const auto& call : host.calls) EXPECT_NE(call.command, "from-frame");
  });
  if (worker.joinable()) worker.join();
}

TEST_F(GtkBackendTest, NavigationAndNewWindowRequestsGoToTheHandlers) {
  server.add_html(
      "/page",
      std::string(
          "<a id='blank' href='/blank-target' target='_blank'>new</a><a id='away' href='/away'>away</a>") +
          kLoaded);
  server.add_html("/away", "<p>away</p>");
  server.add_html("/blank-target", "<p>target</p>");
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  run_in_loop(*backend, host, [&] {
    auto spec = spec_for("main", server.url("/page"));
    // The return value decides: false refuses the navigation, here only for /away. The window's
    // first load is asked about too, so `navigations` begins with /page.
    spec.on_navigation = [&](const std::string& url) {
      navigations.push_back(url);
      return url.find("/away") == std::string::npos;
    };
    spec.on_new_window = [&](const std::string& url) {
      new_windows.push_back(url);
      return false;
    };
    ASSERT_TRUE(backend->create_window(spec));
    ASSERT_NE(host.wait_for("loaded"), nullptr);
    EXPECT_EQ(navigations.front(), server.url("/page"));

    // eval() does not wait for what the script sets off, so each step waits for its request before
    // the next begins. That fixes the order in the lists compared at the end.
    ASSERT_TRUE(backend->eval("main", "document.getElementById('blank').click();"));
    ASSERT_TRUE(wait_until([&] { return !new_windows.empty(); }));
    ASSERT_TRUE(backend->eval("main", "window.open('/scripted');"));
    ASSERT_TRUE(wait_until([&] { return new_windows.size() >= 2; }));
    ASSERT_TRUE(backend->eval("main", "document.getElementById('away').click();"));
    // Tells only that the handler was asked about /away. Whether the refusal held is found out by
    // asking the page for its path.
    ASSERT_TRUE(wait_until([&] { return navigations.size() >= 2; }));
    // The refused navigation leaves the page where it was.
    ASSERT_TRUE(backend->eval("main", report("location.pathname")));
    const Call* where = host.wait_for("result");
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(where->args["value"], "/page");
  });
  // Each request reaches the handler exactly once.
  EXPECT_EQ(new_windows, (std::vector<std::string>{server.url("/blank-target"), server.url("/scripted")}));
  // Addresses meant for a new window are missing here: they go to on_new_window alone and are not
  // asked about a second time as navigations.
  EXPECT_EQ(navigations, (std::vector<std::string>{server.url("/page"), server.url("/away")}));
}

TEST_F(GtkBackendTest, DownloadsGoWhereTheHandlerSays) {
  server.add_html("/page", "<p>downloads</p>");
  // The attachment header turns a plain navigation to this address into a download and supplies
  // the suggested name, with a space in it.
  server.add("/report", {"text/plain",
                         "quarterly numbers",
                         {{"Content-Disposition", "attachment; filename=\"Quarterly report.txt\""}}});
  const fs::path chosen = PrivateHome::root() / "chosen.txt";
  std::vector<shell::DownloadEvent> events;
  run_in_loop(*backend, host, [&] {
    auto spec = spec_for("main", server.url("/page"));
    spec.on_download = [&](shell::DownloadEvent& event) {
      // Copied before the handler changes it, so events[0] keeps the backend's own proposal in dl,
      // while events[1] shows what was chosen.
      events.push_back(event);
      if (event.kind == shell::DownloadEvent::Kind::requested) {
        event.destination = chosen;
        // Both changes have to come back with the finished event of the same download. The note is
        // free text that the handler can use to recognise it.
        event.note = "the handler's own";
      }
      return true;
    };
    ASSERT_TRUE(backend->create_window(spec));
    ASSERT_TRUE(backend->navigate("main", server.url("/report")));
    // Waits for the finished event, because leaving the body quits the loop while the file may
    // still be on its way.
    ASSERT_TRUE(wait_until([&] { return events.size() >= 2; }));
  });
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].kind, shell::DownloadEvent::Kind::requested);
  EXPECT_EQ(events[0].url, server.url("/report"));
  EXPECT_EQ(events[0].destination, PrivateHome::root() / "dl" / "Quarterly report.txt");
  EXPECT_EQ(events[1].kind, shell::DownloadEvent::Kind::finished);
  EXPECT_TRUE(events[1].success);
  EXPECT_EQ(events[1].destination, chosen);
  EXPECT_EQ(events[1].note, "the handler's own");
  std::ifstream saved(chosen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "quarterly numbers");
}

TEST_F(GtkBackendTest, CookiesAreHostOnlyAndListedPerAddress) {
  server.add_html("/page", "<p>cookies</p>");
  std::map<std::string, std::vector<shell::Cookie>> listed;
  run_in_loop(*backend, host, [&] {
    ASSERT_TRUE(backend->create_window(spec_for("main", server.url("/page"))));
    // The domain has no leading dot, so the cookie is for that host alone, and without an expiry
    // it lasts for the session. Browsers accept the __Host- prefix only on a secure, host-only
    // cookie with path "/", which this one is.
    shell::Cookie cookie{"__Host-test", "verifier", "app.example", "/", true, true, std::nullopt};
    // The store's answers: a written cookie, a window that is not there, a
    // cookie without a name.
    std::map<std::string, base::Result<void>> written;
    shell::Cookie nameless = cookie;
    nameless.name.clear();
    for (const auto& [what, label, sent] :
         {std::tuple{"written", "main", cookie}, std::tuple{"no window", "gone", cookie},
          std::tuple{"nameless", "main", nameless}}) {
      // The answer comes after the loop over the cases has ended, so `what` is captured by value;
      // a reference to the loop's variable would be stale by then.
      backend->set_cookie(label, sent,
                          [&written, what](base::Result<void> answer) { written[what] = answer; });
    }
    EXPECT_TRUE(written.empty()) << "the store answers later, never during the call";
    // Failures answer through the callback as well, so three entries are due. All must arrive
    // before this scope ends, because the callbacks write into the local `written`.
    ASSERT_TRUE(wait_until([&] { return written.size() == 3; }));
    EXPECT_TRUE(written["written"].has_value()) << written["written"].error().message();
    EXPECT_EQ(written["no window"], base::Result<void>(base::fail("window_not_found")));
    EXPECT_EQ(written["nameless"], base::Result<void>(base::fail("cookie_invalid")));
    for (const std::string url :
         {"https://app.example/", "http://app.example/", "https://sub.app.example/"}) {
      // `url` is captured by value for the same reason: the answers may come in any order after
      // the loop, and each has to file its list under its own address.
      backend->cookies("main", url, [&listed, url](base::Result<std::vector<shell::Cookie>> cookies) {
        ASSERT_TRUE(cookies) << cookies.error().message();
        listed[url] = *cookies;
      });
    }
    ASSERT_TRUE(wait_until([&] { return listed.size() == 3; }));
  });
  ASSERT_EQ(listed["https://app.example/"].size(), 1U);
  const auto& got = listed["https://app.example/"].front();
  EXPECT_EQ(got.name, "__Host-test");
  EXPECT_EQ(got.value, "verifier");
  EXPECT_EQ(got.domain, "app.example");
  EXPECT_EQ(got.path, "/");
  EXPECT_TRUE(got.secure);
  EXPECT_TRUE(got.http_only);
  EXPECT_FALSE(got.expires.has_value());
  EXPECT_TRUE(listed["http://app.example/"].empty()) << "a secure cookie over plain http";
  EXPECT_TRUE(listed["https://sub.app.example/"].empty()) << "a host-only cookie on a subdomain";
}

TEST_F(GtkBackendTest, WindowsAreSizedZoomedClosedAndForgotten) {
  server.add_html("/page", std::string("<p>window</p>") + kLoaded);
  run_in_loop(*backend, host, [&] {
    auto menu = backend->default_menu();
    // Adds one working item and one disabled item with a key of its own. The menu is set before
    // the window is created, so the size check below is made with a menu bar in place.
    menu.entries.push_back(
        shell::MenuEntry::submenu("Zoom", {shell::MenuEntry::item("zoom-in", "Zoom In", "CmdOrCtrl+="),
                                           shell::MenuEntry::item("off", "Off", "CmdOrCtrl+O", false)}));
    ASSERT_TRUE(backend->set_menu(menu));
    ASSERT_TRUE(backend->create_window(spec_for("main", server.url("/page"))));
    ASSERT_NE(host.wait_for("loaded"), nullptr);
    ASSERT_TRUE(backend->show("main"));
    ASSERT_TRUE(backend->focus("main"));
    // Focus is granted by the window system some time after the request, so it is polled; an error
    // counts as not focused yet.
    ASSERT_TRUE(wait_until([&] { return backend->is_focused("main").value_or(false); }));

    // The size asked for is the page's, below the menu bar.
    ASSERT_TRUE(backend->eval("main", report("[innerWidth, innerHeight]")));
    const Call* size = host.wait_for("result");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->args["value"], (Json{640, 400}));

    // Menu keys reach the host while the page has the keyboard; the keypad's
    // plus counts as "=". A disabled item stays silent.
    GtkWindow* window = toplevel_titled("Test window");
    ASSERT_NE(window, nullptr);
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    for (const guint key : {GDK_KEY_equal, GDK_KEY_KP_Add, GDK_KEY_o}) press(native, key, GDK_CONTROL_MASK);
    ASSERT_TRUE(wait_until([&] { return host.menu_ids.size() >= 2; }));
    EXPECT_EQ(host.menu_ids, (std::vector<std::string>{"zoom-in", "zoom-in"}));

    // Without this, wait_for("result") would return at once with the size reported earlier.
    host.calls.clear();
    ASSERT_TRUE(backend->set_zoom("main", 2.0));
    ASSERT_TRUE(backend->eval("main", report("innerWidth")));
    const Call* zoomed = host.wait_for("result");
    ASSERT_NE(zoomed, nullptr);
    // At zoom 2.0 one page pixel covers two of the window's, so the width of 640 reads as 640 / 2
    // = 320.
    EXPECT_EQ(zoomed->args["value"], 320);

    // A close the host prevents leaves the window; one it allows destroys it.
    host.prevent_close = true;
    // Takes the way of a user's click on the close button: the request comes through the loop and
    // the host is asked, hence the wait.
    gtk_window_close(window);
    ASSERT_TRUE(wait_until([&] { return host.close_requests == 1; }));
    EXPECT_TRUE(backend->is_focused("main").value_or(false));
    EXPECT_EQ(backend->window_labels(), std::vector<std::string>{"main"});
    // `prevent_close` is still true here, so the host's veto does not hold back a close() made on
    // the backend. The destroyed report has already arrived when the call returns.
    ASSERT_TRUE(backend->close("main"));
    EXPECT_EQ(host.destroyed, std::vector<std::string>{"main"});
    EXPECT_TRUE(backend->window_labels().empty());
    for (const auto& result : {backend->show("main"), backend->eval("main", "0"), backend->close("main")}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "window_not_found");
    }
  });
}

// The icons the window manager reads from a window (_NET_WM_ICON), each as
// width, height, then the pixels as ARGB.
std::vector<std::vector<uint32_t>> wm_icons(GtkWindow* window) {
  // The property belongs to the native window, so the widget must already have one; the callers
  // get that from create_window().
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  guchar* data = nullptr;
  gint length = 0;
  if (!gdk_property_get(native, gdk_atom_intern_static_string("_NET_WM_ICON"),
                        gdk_atom_intern_static_string("CARDINAL"), 0, 1 << 22, FALSE, nullptr, nullptr,
                        &length, &data)) {
    return {};
  }
  // Each value sits in a native long, of which 32 bits count.
  std::vector<uint32_t> values;
  const auto* longs = reinterpret_cast<const unsigned long*>(data);
  // `length` counts the bytes of these longs, so it is divided by their size, 8 on 64-bit Linux,
  // and not by the 4 bytes that carry the value.
  for (size_t i = 0; i < static_cast<size_t>(length) / sizeof(unsigned long); ++i) {
    values.push_back(static_cast<uint32_t>(longs[i] & 0xFFFFFFFFu));
  }
  g_free(data);
  std::vector<std::vector<uint32_t>> icons;
  // The images are packed one after another. A 2 x 2 image takes 2 + 2 x 2 = 6 values, so the next
  // starts 6 further on. The loop needs two values left for the edges, and an image that claims
  // more pixels than remain ends the walk.
  for (size_t at = 0; at + 2 <= values.size();) {
    const size_t end = at + 2 + size_t{values[at]} * values[at + 1];
    if (end > values.size()) break;
    icons.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(at),
                       values.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return icons;
}

TEST_F(GtkBackendTest, WindowsLeaveTheScreenAsSoonAsTheLoopEnds) {
  // The exit's clean-up may still wait a moment for work under way: the
  // windows are off the screen by then.
  server.add_html("/page", std::string("<p>window</p>") + kLoaded);
  // Read after run() has returned, so the test counts on the end of the loop hiding the window and
  // not destroying it.
  GtkWidget* window = nullptr;
  run_in_loop(*backend, host, [&] {
    ASSERT_TRUE(backend->create_window(spec_for("main", server.url("/page"))));
    ASSERT_TRUE(backend->show("main"));
    window = GTK_WIDGET(toplevel_titled("Test window"));
    ASSERT_NE(window, nullptr);
    // Makes sure the window really was on the screen; one that was never mapped would pass the
    // checks below for nothing.
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(window) != FALSE; }));
  });
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_FALSE(gtk_widget_get_mapped(window));
}

TEST_F(GtkBackendTest, WindowsCarryTheDefaultIcon) {
  // A 2 x 2 image whose pixels all differ, so rows, channels and alpha count.
  static const std::vector<uint8_t> rgba = {0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0x80,
                                            0x70, 0x80, 0x90, 0x00, 0xA0, 0xB0, 0xC0, 0xFF};
  // A single colour throughout, so the front part of this buffer is a complete image for a smaller
  // edge as well. Both buffers are static because the images only view their bytes.
  static const std::vector<uint8_t> green = [] {
    const uint8_t pixel[] = {0x50, 0xA0, 0x6E, 0xFF};
    std::vector<uint8_t> image;
    for (int i = 0; i < 512 * 512; ++i) image.insert(image.end(), std::begin(pixel), std::end(pixel));
    return image;
  }();
  // Each list breaks one rule: no image, 16 bytes where an edge of 3 needs 36, 15 bytes where 2
  // needs 16, and a good 4 x 4 image followed by a bad one. The last shows that a set is refused
  // as a whole.
  const std::vector<std::vector<shell::IconImage>> refused = {
      {},
      {{3, rgba}},
      {{2, std::span(rgba).first(15)}},
      {{4, std::span(green).first(64)}, {3, rgba}},
      // One 512 x 512 image would not fit the window manager's property.
      {{512, green}},
  };
  for (const auto& images : refused) {
    auto set = backend->set_default_icon(images);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "window_icon_invalid");
  }
  // Set before the window exists, since a new window takes the default icon in force when it is
  // created.
  ASSERT_TRUE(backend->set_default_icon({{2, rgba}}));

  server.add_html("/page", std::string("<p>icon</p>") + kLoaded);
  run_in_loop(*backend, host, [&] {
    auto spec = spec_for("small", server.url("/page"));
    spec.title = "Small icon";
    ASSERT_TRUE(backend->create_window(spec));
    GtkWindow* small = toplevel_titled("Small icon");
    ASSERT_NE(small, nullptr);
    // The bytes R, G, B, A become one ARGB number: 10 20 30 FF turns into 0xFF102030. The third
    // pixel has alpha 0 and still keeps its colour as 0x00708090, so colours are not multiplied by
    // alpha on the way.
    EXPECT_EQ(wm_icons(small),
              (std::vector<std::vector<uint32_t>>{{2, 2, 0xFF102030, 0x80405060, 0x00708090, 0xFFA0B0C0}}));

    // Several sizes reach the window manager as given, in order, unscaled.
    std::vector<shell::IconImage> sizes;
    for (const int edge : {256, 128, 64, 48, 32, 16}) {
      // Cuts exactly edge x edge x 4 bytes from the front of the green image, 1024 for an edge of
      // 16.
      sizes.push_back({edge, std::span(green).first(static_cast<size_t>(edge * edge * 4))});
    }
    ASSERT_TRUE(backend->set_default_icon(sizes));
    spec = spec_for("sizes", server.url("/page"));
    spec.title = "Icon sizes";
    ASSERT_TRUE(backend->create_window(spec));
    GtkWindow* window = toplevel_titled("Icon sizes");
    ASSERT_NE(window, nullptr);
    std::vector<std::vector<uint32_t>> expected;
    for (const uint32_t edge : {256u, 128u, 64u, 48u, 32u, 16u}) {
      std::vector<uint32_t> icon{edge, edge};
      // Keeps the two edges already in the vector and fills up with the green pixel as ARGB: 50 A0
      // 6E FF gives 0xFF50A06E.
      icon.resize(2 + size_t{edge} * edge, 0xFF50A06E);
      expected.push_back(std::move(icon));
    }
    const auto icons = wm_icons(window);
    std::vector<uint32_t> edges;
    // The edges are compared by themselves, so a wrong size or order is easy to read. The full
    // comparison below goes through == and prints one sentence in place of the pixels.
    for (const auto& icon : icons) edges.push_back(icon[0]);
    EXPECT_EQ(edges, (std::vector<uint32_t>{256, 128, 64, 48, 32, 16}));
    EXPECT_TRUE(icons == expected) << "the icons are not all the image's green";
  });
}

TEST_F(GtkBackendTest, PostedWorkRunsInOrderUntilTheLoopEnds) {
  std::vector<int> order;
  std::atomic<bool> posted{false};
  // Work posted before the loop runs waits for it, and the host hears "ready" first.
  bool ready = false;
  bool ready_before_early_work = false;
  // Notes the value of `ready` at the moment it runs, which is true only if the host's callback
  // came first.
  EXPECT_TRUE(backend->post([&] { ready_before_early_work = ready; }));
  run_in_loop(*backend, host, [&] {
    ready = true;
    EXPECT_TRUE(backend->on_main_thread());
    std::thread worker([&] {
      EXPECT_FALSE(backend->on_main_thread());
      // `i` is captured by value because the work runs later. `order` is changed only by work on
      // the main thread, so it needs no lock although the worker does the posting.
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(backend->post([&order, i] { order.push_back(i); }));
      posted = true;
    });
    worker.join();
    // The worker has been joined, so its hundred entries are already queued and this one lands
    // behind them as number 100. Posting from the main thread queues too and does not jump ahead.
    EXPECT_TRUE(backend->post([&order] { order.push_back(100); }));
    ASSERT_TRUE(wait_until([&] { return order.size() == 101; }));
  });
  EXPECT_TRUE(ready_before_early_work);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
  // Once the loop has ended, post() answers false, so a caller learns that its work will not run.
  EXPECT_FALSE(backend->post([] {}));
}

// The tray's image goes to a file that desktops read by name. Replacing a
// file flushes the old one to disk first, which can hold a start up for a
// noticeable time: the same image is left as it is, a changed one replaced.
TEST_F(GtkBackendTest, TrayImageFileIsReplacedOnlyWhenTheImageChanges) {
  // Varies a single colour channel, so two images can differ in content while size and menu stay
  // the same.
  auto image = [](uint8_t green) {
    std::vector<uint8_t> rgba;
    for (int i = 0; i < 16 * 16; ++i) rgba.insert(rgba.end(), {0x50, green, 0x6E, 0xFF});
    return shell::TrayIcon{rgba, 16, 16, {{shell::MenuEntry::item("quit", "Quit")}}};
  };
  auto written = [] {
    std::vector<fs::path> files;
    // The name and subfolder are the backend's choice, so the file is found by its ending anywhere
    // below the runtime folder.
    for (const auto& entry : fs::recursive_directory_iterator(PrivateHome::root() / "run")) {
      if (entry.path().extension() == ".png") files.push_back(entry.path());
    }
    return files;
  };
  auto inode = [](const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(stat(file.c_str(), &info), 0);
    // A file replaced by a new one has another inode number. Contents alone could not show that
    // the same bytes were written again.
    return info.st_ino;
  };
  auto contents = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  ASSERT_TRUE(backend->add_tray(image(0xA0)));
  const auto files = written();
  ASSERT_EQ(files.size(), 1u);
  const auto first = contents(files[0]);
  // A PNG file starts with a non-text byte and then these three letters, so the comparison begins
  // at the second byte.
  ASSERT_EQ(first.substr(1, 3), "PNG");
  const auto first_inode = inode(files[0]);

  // A new backend stands for the next start of the program. It did not write the file itself, so
  // leaving it untouched means comparing with what is on disk.
  ASSERT_TRUE(shell::platform_backend()->add_tray(image(0xA0)));
  EXPECT_EQ(inode(files[0]), first_inode);
  EXPECT_EQ(contents(files[0]), first);

  ASSERT_TRUE(shell::platform_backend()->add_tray(image(0x10)));
  // The list of files is unchanged: the new image takes over the old name, and no second .png is
  // left beside it.
  EXPECT_EQ(written(), files);
  EXPECT_NE(contents(files[0]), first);
  EXPECT_EQ(contents(files[0]).substr(1, 3), "PNG");
}

// A panel's status-notifier watcher on the session bus, in this process:
// answers IsStatusNotifierHostRegistered with `host` and says when it changes.
class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<signal name='StatusNotifierHostRegistered'/></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
            gpointer self) -> GVariant* {
          auto* watcher = static_cast<StatusNotifierWatcher*>(self);
          // Lets a test wait until the backend has found the watcher and put its question.
          ++watcher->asked;
          return g_variant_new_boolean(watcher->host);
        },
        nullptr,
        {}};
    // The object is registered before the name is requested, so a client that reacts to the name
    // finds something there to ask.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    name_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         nullptr, nullptr, nullptr, nullptr);
  }
  ~StatusNotifierWatcher() {
    // Undoes the constructor in reverse. Giving up the name comes first, as its loss tells clients
    // that the watcher is gone.
    g_bus_unown_name(name_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }
  void register_host() {
    // Changed before the signal goes out, so a listener that asks again on hearing it reads true.
    host = true;
    g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierHostRegistered", nullptr, nullptr);
  }

  bool host = false;
  int asked = 0;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint name_ = 0;
};

// Whether the desktop shows the tray follows what comes and goes: a watcher
// counts once a host has registered with it, and an X11 system-tray manager
// counts from its announcement until its window is gone.
TEST_F(GtkBackendTest, TrayHostsAreWatchedAsTheyComeAndGo) {
  using Seen = std::vector<bool>;
  std::vector<uint8_t> rgba(16 * 16 * 4, 0xFF);
  run_in_loop(*backend, host, [&] {
    ASSERT_TRUE(backend->add_tray(shell::TrayIcon{rgba, 16, 16, {{shell::MenuEntry::item("quit", "Quit")}}}));
    // A first report comes even when there is no host to show the tray. The waits compare the
    // whole history, so a repeated or missing report keeps it from matching and the wait runs out.
    ASSERT_TRUE(wait_until([&] { return host.tray_hosts == Seen{false}; }));

    auto watcher = std::make_unique<StatusNotifierWatcher>();
    // The backend must have asked while `host` was still false. Otherwise it could read true
    // straight away, and the signal would go untested.
    ASSERT_TRUE(wait_until([&] { return watcher->asked > 0; }));
    watcher->register_host();
    ASSERT_TRUE(wait_until([&] { return host.tray_hosts == Seen({false, true}); }));
    watcher.reset();
    ASSERT_TRUE(wait_until([&] { return host.tray_hosts == Seen({false, true, false}); }));

    // Another client of the X server takes the tray's selection.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const Window root = DefaultRootWindow(other);
    const Window manager = XCreateSimpleWindow(other, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(other, "_NET_SYSTEM_TRAY_S0", False);
    // Ownership is taken before the announcement, because a listener may look up the selection's
    // owner as soon as it hears of a new manager.
    XSetSelectionOwner(other, selection, manager, CurrentTime);
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = XInternAtom(other, "MANAGER", False);
    // Format 32 means the data is read as longs. Their order is fixed by the X convention for
    // manager selections: time, selection, owner window.
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(manager);
    // Sent to the root window with this mask, where clients that wait for a new manager listen.
    XSendEvent(other, root, False, StructureNotifyMask, &announce);
    // Xlib buffers requests, and the wait below pumps only GTK's connection; without the flush the
    // announcement could stay in the buffer.
    XFlush(other);
    ASSERT_TRUE(wait_until([&] { return host.tray_hosts == Seen({false, true, false, true}); }));
    // A selection loses its owner when the owning window is destroyed. Closing the display sends
    // what is still buffered.
    XDestroyWindow(other, manager);
    XCloseDisplay(other);
    ASSERT_TRUE(wait_until([&] { return host.tray_hosts == Seen({false, true, false, true, false}); }));
  });
}

// Needs no display: bad input is refused before anything is drawn.
TEST(GtkBackend, MenusAndTrayRefuseBadInput) {
  auto backend = shell::platform_backend();
  // The bad key sits on an item inside a submenu, so the check has to go down the levels, and one
  // such item refuses the whole menu.
  shell::Menu menu{{shell::MenuEntry::submenu("View", {shell::MenuEntry::item("x", "X", "CmdOrCtrl+Nope")})}};
  auto set = backend->set_menu(menu);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "menu_accelerator_invalid");

  // An icon of 2 x 2 needs 2 x 2 x 4 = 16 bytes, and this one is a single byte short.
  shell::TrayIcon icon{std::vector<uint8_t>(15, 0), 2, 2, {}};
  auto tray = backend->add_tray(icon);
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().message(), "tray_icon_invalid");

  auto downloads = backend->downloads_dir();
  ASSERT_TRUE(downloads);
  // The name comes from the user-dirs file that PrivateHome wrote before the tests began.
  EXPECT_EQ(*downloads, PrivateHome::root() / "dl");
}

TEST(Accelerators, NotationReadsIntoGdkKeys) {
  struct Case {
    std::string text;
    guint key;
    int modifiers;
    std::vector<guint> alternates;
  };
  // A letter is stored in lower case and adds no Shift by itself: R gives GDK_KEY_r with Control
  // alone. In "CmdOrCtrl++" the first plus separates and the second is the key, the same as
  // "Plus". The alternates let the keypad and, for "=", the plus symbol set off the same item.
  const Case cases[] = {
      {"CmdOrCtrl+R", GDK_KEY_r, GDK_CONTROL_MASK, {}},
      {"CmdOrCtrl+=", GDK_KEY_equal, GDK_CONTROL_MASK, {GDK_KEY_plus, GDK_KEY_KP_Add}},
      {"CmdOrCtrl+-", GDK_KEY_minus, GDK_CONTROL_MASK, {GDK_KEY_KP_Subtract}},
      {"CmdOrCtrl+0", GDK_KEY_0, GDK_CONTROL_MASK, {GDK_KEY_KP_0}},
      {"CmdOrCtrl++", GDK_KEY_plus, GDK_CONTROL_MASK, {GDK_KEY_KP_Add}},
      {"CmdOrCtrl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK, {GDK_KEY_KP_Add}},
      {"CmdOrCtrl+Shift+Z", GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK, {}},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK, {}},
      {"F11", GDK_KEY_F11, 0, {}},
      {"ctrl+pageup", GDK_KEY_Page_Up, GDK_CONTROL_MASK, {}},
  };
  for (const auto& c : cases) {
    auto accelerator = shell::gtk::parse_accelerator(c.text);
    ASSERT_TRUE(accelerator) << c.text;
    EXPECT_EQ(accelerator->key, c.key) << c.text;
    EXPECT_EQ(static_cast<int>(accelerator->modifiers), c.modifiers) << c.text;
    EXPECT_EQ(accelerator->alternate_keys, c.alternates) << c.text;
  }
  // Refused are an empty text, a missing key, an unknown modifier, an unknown key, a modifier
  // where the key should be and a plus followed by more. F25 is refused although GDK has a symbol
  // for it.
  for (const std::string bad : {"", "Ctrl+", "Hyper+X", "CmdOrCtrl+Nope", "Ctrl+Shift", "Ctrl++X", "F25"}) {
    auto accelerator = shell::gtk::parse_accelerator(bad);
    ASSERT_FALSE(accelerator) << bad;
    EXPECT_EQ(accelerator.error().message(), "menu_accelerator_invalid");
  }
}

TEST(BridgeMessages, MalformedMessagesAreRefused) {
  auto good =
      shell::gtk::parse_bridge_message(R"({"command":"ping","args":{"a":[1]},"url":"https://x.test/p"})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->command, "ping");
  EXPECT_EQ(good->args, (Json{{"a", {1}}}));
  EXPECT_EQ(good->url, "https://x.test/p");
  // Covers text that is not JSON, JSON that is not an object, a command that is a number and
  // objects with keys missing. All share one error, so the caller cannot tell them apart by it.
  for (const std::string bad : {"", "[]", "not json", R"({"command":1,"url":"u"})", R"({"command":"c"})",
                                R"({"url":"u","args":{}})"}) {
    auto parsed = shell::gtk::parse_bridge_message(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "bridge_message_invalid");
  }
  // The reply is parsed again before it is compared, so the order of its keys and its spacing do
  // not matter.
  EXPECT_EQ(Json::parse(shell::gtk::bridge_reply(false, Json("no"))), (Json{{"ok", false}, {"value", "no"}}));
}

// The rendering mode follows whether a DRM render node can be opened: a
// folder without one, with only a display node, or no folder at all means
// software GL, where views draw without the engine's compositing.
TEST(Rendering, AGpuRendersOnlyWhereARenderNodeOpens) {
  const fs::path root = fs::path(testing::TempDir()) / "pellix-dri";
  // A node left behind by an earlier run could turn a case that expects no GPU around; removing a
  // folder that does not exist is no error.
  fs::remove_all(root);
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    bool gpu;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"display-only", {"card0"}, false},
      {"render-node", {"card0", "renderD128"}, true},
  };
  for (const auto& c : cases) {
    const fs::path dri = root / c.name;
    fs::create_directories(dri);
    // An empty ordinary file is enough in place of a device, because the result turns on whether a
    // node with such a name opens. card0 alone gives false; with renderD128 beside it the answer
    // is true.
    for (const auto& node : c.nodes) std::ofstream(dri / node) << "";
    EXPECT_EQ(shell::gtk::gpu_renders(dri), c.gpu) << c.name;
  }
  EXPECT_FALSE(shell::gtk::gpu_renders(root / "missing"));
  fs::remove_all(root);
}

}  // namespace
