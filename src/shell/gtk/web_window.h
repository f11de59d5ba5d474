// One window and its web view, with the handlers the window was built with.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/gtk/file_drops.h"
#include "shell/gtk/find_bar.h"
#include "shell/gtk/gobject.h"
#include "shell/gtk/permissions.h"
#include "shell/held_scripts.h"
#include "shell/types.h"

namespace shell::gtk {

class GtkBackend;

class WebWindow {
 public:
  // Builds the window (not shown yet) on the shared `context`.
  static base::Result<std::unique_ptr<WebWindow>> create(GtkBackend& backend, WebKitWebContext* context,
                                                         const WindowSpec& spec);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const WindowSpec& spec() const { return spec_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_.get(); }

  // Replaces the menu bar with one built from `menu` (none when empty).
  void set_menu(const Menu& menu);
  void show();
  void hide();
  // View → Reload: the page again, or on the program's own page, another
  // attempt at the address it stands in for.
  void reload();
  // Brings the window to the front with the keyboard focus; `token` is the
  // desktop's activation token of the launch that asked, if any.
  void focus(const std::string& token = {});
  bool is_focused() const;
  // Loads `url` for the program (not for the page or the user): the page
  // handler hears of it first.
  void navigate(const std::string& url);
  // Runs `script` in the page. While the page is down (its engine process
  // ended, or the program's own page stands in for it) the script waits for
  // the page that comes back; asked while the own page shows, it counts as
  // the user asking for the page again (a click on a notification).
  void eval(const std::string& script);
  // Tells the window's page handler; shows the page it answers with, if any.
  void page_event(const PageEvent& event);
  // Shows the About box, modal to this window alone.
  void show_about(const About& about);
  // Destroys the window; "destroy" then reaches the backend.
  void destroy();

 private:
  WebWindow(GtkBackend& backend, WindowSpec spec) : backend_(backend), spec_(std::move(spec)) {}
  base::Result<void> build(WebKitWebContext* context);
  void connect_view_signals();
  void carry_out(MenuEntry::Kind kind, const std::string& id);
  void carry_out_predefined(const std::string& command);
  // Cut, Copy, Paste, Select All (`command`, the engine's `editing`) in the
  // find bar's text when it has the focus, else in the page.
  void edit(std::string_view command, const char* editing);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                                 GTlsCertificateFlags, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  // Runs `script` in the page as it is now.
  void evaluate(const std::string& script);
  // The program's own page (loaded on no address: about:blank) shows.
  bool showing_own_page() const;
  // An error status answering the main frame's document: true when the
  // window shows the program's own page in its place.
  bool server_error(WebKitResponsePolicyDecision* decision);
  // Shows a page of the program's own, with no address of its own.
  void show_own_page(const std::string& html);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkBackend& backend_;
  WindowSpec spec_;
  GtkWindow* window_ = nullptr;  // owned by GTK (toplevel) until destroyed
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  Ref<GtkWindowGroup> group_;
  std::unique_ptr<FindBar> find_bar_;
  Ref<WebKitWebView> view_;
  Ref<WebKitUserContentManager> content_;
  // Made with the window: its prompts are modal to it.
  std::unique_ptr<PermissionRequests> permissions_;
  std::unique_ptr<FileDrops> file_drops_;
  bool destroyed_ = false;
  HeldScripts held_;
  // The page handler hears of an ended process from the loop, not from inside
  // the engine's signal; the source is removed if the window goes first.
  guint termination_source_ = 0;
};

}  // namespace shell::gtk
