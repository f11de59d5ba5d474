#include "shell/gtk/web_window.h"

#include <gdk/gdkx.h>

#include <array>
#include <string_view>
#include <utility>

#include "shell/gtk/bridge.h"
#include "shell/gtk/context_menu.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/keys.h"
#include "shell/gtk/menu.h"
#include "shell/gtk/print.h"
#include "shell/gtk/rendering.h"
#include "shell/gtk/spelling.h"

namespace shell::gtk {
namespace {

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

// A response the view should save rather than show: an attachment, or a type
// it cannot display.
bool is_download(WebKitResponsePolicyDecision* decision) {
  if (webkit_response_policy_decision_is_mime_type_supported(decision) == FALSE) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers =
      response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (headers == nullptr) return false;
  char* disposition = nullptr;
  if (soup_message_headers_get_content_disposition(headers, &disposition, nullptr) == FALSE) return false;
  const bool attachment = disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// This engine puts a link with a download attribute to the navigation
// decision like any other navigation, and does not say it has one; cancelling
// it there cancels the download. A data: address is the one such link the
// policy would cancel (same-origin blob: pages pass it, and the engine drops
// the attribute of a link to another origin, which is then an ordinary link,
// as in a browser). So a link click to a data: address goes past the policy:
// with the attribute the engine downloads it; without, its document is
// stopped when its response comes (is_data_document), whatever its type.
bool may_be_download_link(WebKitNavigationAction* action) {
  return webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
         g_ascii_strncasecmp(request_uri(action).c_str(), "data:", 5) == 0;
}

bool is_data_document(WebKitResponsePolicyDecision* decision) {
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr && g_ascii_strncasecmp(uri, "data:", 5) == 0;
}

// The answer to one bridge call. WebKit objects are released on the main
// thread only, wherever the last copy of the reply function dies.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<Dispatcher> dispatcher)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        dispatcher_(std::move(dispatcher)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Releasing an unanswered reply makes WebKit settle the page's call with
  // `undefined`, which the page sees as a failed call. While the program is
  // ending (an exit or a restart into an update) the call is left unanswered
  // instead: the page goes away with the process.
  ~PendingReply() {
    if (reply_ == nullptr) return;
    auto release = [reply = reply_, context = context_, dispatcher = dispatcher_] {
      if (dispatcher->winding_down()) return;
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (dispatcher_->on_main_thread()) {
      release();
    } else {
      dispatcher_->post(release);  // the loop is gone otherwise: the process is ending
    }
  }

  // Main thread.
  void send(const std::string& text) {
    if (reply_ == nullptr) return;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

// The engine's error in the portable reading of load failures.
PageEvent::Failure failure_of(const GError* error) {
  using Failure = PageEvent::Failure;
  if (error == nullptr) return Failure::other;
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    return Failure::policy;
  }
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return Failure::cancelled;
  }
  if (error->domain == G_RESOLVER_ERROR) return Failure::name_not_found;
  if (error->domain == G_TLS_ERROR) return Failure::tls;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
        return Failure::refused;
      case G_IO_ERROR_TIMED_OUT:
        return Failure::timed_out;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return Failure::unreachable;
      default:
        break;
    }
  }
  return Failure::other;
}

void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, bool ok, const Json& value) {
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(message), bridge_reply(ok, value).c_str());
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
}

}  // namespace

base::Result<std::unique_ptr<WebWindow>> WebWindow::create(GtkBackend& backend, WebKitWebContext* context,
                                                           const WindowSpec& spec) {
  std::unique_ptr<WebWindow> window(new WebWindow(backend, spec));
  if (auto built = window->build(context); !built) return std::unexpected(built.error());
  return window;
}

base::Result<void> WebWindow::build(WebKitWebContext* context) {
  content_.reset(webkit_user_content_manager_new());
  g_signal_connect(content_.get(), "script-message-with-reply-received::pellix",
                   G_CALLBACK(on_script_message), this);
  if (auto installed = install_bridge(content_.get()); !installed) return installed;
  if (auto installed = install_input_watch(content_.get()); !installed) return installed;
  if (!spec_.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(spec_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
  }

  // The view is built with its settings, so the rendering mode holds from its
  // first page on.
  Ref<WebKitSettings> settings(webkit_settings_new());
  if (!use_compositing()) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (!spec_.user_agent.empty()) webkit_settings_set_user_agent(settings.get(), spec_.user_agent.c_str());
  enable_capture(settings.get());
#if defined(PELLIX_TEST_HOOKS)
  // Test builds: the program's own pages report on themselves through the
  // console, which the web view then copies to standard error for the
  // end-to-end tests to read.
  if (const char* probe = g_getenv("PELLIX_TEST_OFFLINE_PROBE"); probe != nullptr && *probe != '\0') {
    g_object_set(settings.get(), "enable-write-console-messages-to-stdout", TRUE, nullptr);
  }
#endif
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                   content_.get(), "settings", settings.get(), nullptr));
  view_.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
  connect_view_signals();
  file_drops_ = std::make_unique<FileDrops>(view, content_.get(), spec_, backend_.dropped_files());
#if defined(PELLIX_TEST_HOOKS)
  report_context_menus(view);
#endif
  // The request goes out now: the web process starts and the page loads
  // while the window and its menu bar are built around the view.
  webkit_web_view_load_uri(view, spec_.url.c_str());

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // A window group of its own: a dialog modal to this window (printing)
  // leaves the program's other windows free.
  group_.reset(gtk_window_group_new());
  gtk_window_group_add_window(group_.get(), window_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  permissions_ = std::make_unique<PermissionRequests>(view, content_.get(), window_, group_.get(), spec_);
  gtk_window_set_title(window_, spec_.title.c_str());
  accelerators_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accelerators_);
  give_keys_to_focus_first(window_, accelerators_);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view), TRUE, TRUE, 0);
  find_bar_ = std::make_unique<FindBar>(view);
  gtk_box_pack_start(GTK_BOX(box_), find_bar_->widget(), FALSE, FALSE, 0);
  if (backend_.menu()) set_menu(*backend_.menu());

  // The size given is the web view's; the menu bar comes on top of it.
  int menu_height = 0;
  if (menu_bar_ != nullptr) gtk_widget_get_preferred_height(menu_bar_, nullptr, &menu_height);
  gtk_window_set_default_size(window_, spec_.width, spec_.height + menu_height);

  gtk_widget_show_all(box_);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  // A new window is visible, as a user expects of a window the program opens,
  // unless the program shows it itself later.
  if (spec_.visible) gtk_window_present(window_);
  return {};
}

void WebWindow::connect_view_signals() {
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_.get(), "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_with_tls_errors),
                   this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(
      view_.get(), "print",
      G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation* operation, gpointer self) -> gboolean {
        // The page's own window.print(), as File → Print.
        print_page(static_cast<WebWindow*>(self)->window_, operation);
        return TRUE;
      }),
      this);
  g_signal_connect(view_.get(), "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer self) -> gboolean {
                     const auto& on_new_window = static_cast<WebWindow*>(self)->spec_.on_new_window;
                     OpenOutside open_outside;
                     if (on_new_window)
                       open_outside = [on_new_window](const std::string& url) { on_new_window(url); };
                     hold_to_rules(menu, hit, open_outside);
                     return FALSE;
                   }),
                   this);
}

WebWindow::~WebWindow() {
  if (termination_source_ != 0) g_source_remove(termination_source_);
  permissions_.reset();
  file_drops_.reset();
  find_bar_.reset();
  if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (accelerators_ != nullptr) g_object_unref(accelerators_);
}

void WebWindow::set_menu(const Menu& menu) {
  if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
  menu_bar_ = nullptr;
  if (menu.entries.empty()) return;
  menu_bar_ = build_menu_bar(menu, accelerators_,
                             [this](MenuEntry::Kind kind, const std::string& id) { carry_out(kind, id); });
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
  gtk_widget_show_all(menu_bar_);
}

void WebWindow::show() {
  const bool hidden = gtk_widget_get_visible(GTK_WIDGET(window_)) == FALSE;
  gtk_widget_show(GTK_WIDGET(window_));
  if (hidden) page_event({.kind = PageEvent::Kind::shown});
}

void WebWindow::navigate(const std::string& url) {
  page_event({.kind = PageEvent::Kind::navigating, .url = url});
  webkit_web_view_load_uri(view_.get(), url.c_str());
}

void WebWindow::eval(const std::string& script) {
  // Without a page to run in, the engine would drop the script, or run it in
  // the document that the page coming back then replaces.
  if (held_.waiting()) {
    held_.hold(script);
    // The own page waits for the user (a stopped studio has no countdown):
    // what comes for the page is the user asking for it.
    if (showing_own_page()) page_event({.kind = PageEvent::Kind::retry_requested});
    return;
  }
  evaluate(script);
}

void WebWindow::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool WebWindow::showing_own_page() const {
  const char* uri = webkit_web_view_get_uri(view_.get());
  return spec_.on_page && uri != nullptr && std::string_view(uri) == "about:blank";
}

void WebWindow::page_event(const PageEvent& event) {
  if (!spec_.on_page) return;
  if (auto html = spec_.on_page(event)) show_own_page(*html);
}

void WebWindow::reload() {
  // The program's own page (loaded on no address: about:blank) stands in for
  // an address that failed: reloading it means trying that address again,
  // which the page's handler decides on, not drawing the same page anew.
  if (showing_own_page()) {
    page_event({.kind = PageEvent::Kind::retry_requested});
    return;
  }
  webkit_web_view_reload(view_.get());
}

void WebWindow::show_own_page(const std::string& html) {
  backend_.watch_network();
  held_.page_gone();
  // Inside the engine's callbacks a new load could cut into the one being
  // wound up: it starts from the loop instead. The view is held until then.
  struct Load {
    WebKitWebView* view;
    std::string html;
  };
  auto* pending = new Load{WEBKIT_WEB_VIEW(g_object_ref(view_.get())), html};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* load = static_cast<Load*>(data);
        webkit_web_view_load_html(load->view, load->html.c_str(), nullptr);
        return G_SOURCE_REMOVE;
      },
      pending,
      +[](gpointer data) {
        auto* load = static_cast<Load*>(data);
        g_object_unref(load->view);
        delete load;
      });
}

void WebWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  permissions_->window_hidden();
}

void WebWindow::focus(const std::string& token) {
  gtk_widget_realize(GTK_WIDGET(window_));
  // A Wayland desktop moves the focus only for a request that carries the
  // activation token of a launch (xdg-activation); on X11 the token ends the
  // launch's startup notification.
  if (!token.empty()) gtk_window_set_startup_id(window_, token.c_str());
  // Window managers refuse to move the focus for a request without a real
  // timestamp (focus-stealing prevention), so ask the X server for its time.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (native != nullptr && GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
  gtk_window_present_with_time(window_, time);
}

bool WebWindow::is_focused() const {
  return gtk_widget_get_visible(GTK_WIDGET(window_)) && gtk_window_is_active(window_);
}

void WebWindow::destroy() {
  // "destroy" reaches the backend, which deletes this object: touch nothing
  // after this call.
  gtk_widget_destroy(GTK_WIDGET(window_));
}

void WebWindow::carry_out(MenuEntry::Kind kind, const std::string& id) {
  if (kind == MenuEntry::Kind::predefined) {
    carry_out_predefined(id);
  } else if (Host* host = backend_.host(); host != nullptr) {
    host->on_menu(id);
  }
}

void WebWindow::carry_out_predefined(const std::string& command) {
  // The Edit menu's commands act on the page, as the page's own keys would.
  static constexpr std::array<std::pair<std::string_view, const char*>, 6> kEditing{{
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},
      {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},
      {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE},
      {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  }};
  for (const auto& [name, editing] : kEditing) {
    if (command == name) {
      edit(name, editing);
      return;
    }
  }
  if (command == "find") {
    find_bar_->open();
  } else if (command == "find-next") {
    find_bar_->next();
  } else if (command == "find-previous") {
    find_bar_->previous();
  } else if (command == "print") {
    Ref<WebKitPrintOperation> operation(webkit_print_operation_new(view_.get()));
    print_page(window_, operation.get());
  } else if (command == "close-window") {
    gtk_window_close(window_);  // as the title bar's close button: through delete-event
  } else if (command == "quit") {
    backend_.quit(0);
  } else if (command == "minimize") {
    gtk_window_iconify(window_);
  } else if (command == "fullscreen") {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
    const bool full = native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (full) {
      gtk_window_unfullscreen(window_);
    } else {
      gtk_window_fullscreen(window_);
    }
  }
}

void WebWindow::show_about(const About& about) {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* box = GTK_ABOUT_DIALOG(dialog);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), window_);
  gtk_window_group_add_window(group_.get(), GTK_WINDOW(dialog));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_about_dialog_set_program_name(box, about.name.c_str());
  gtk_about_dialog_set_version(box, about.version.c_str());
  gtk_about_dialog_set_copyright(box, about.copyright.c_str());
  gtk_about_dialog_set_website(box, about.website.c_str());
  // The program's own icon, as its windows show it: the largest given.
  if (GList* icons = gtk_window_get_default_icon_list(); icons != nullptr) {
    auto* largest = GDK_PIXBUF(icons->data);
    Ref<GdkPixbuf> logo(gdk_pixbuf_scale_simple(largest, 128, 128, GDK_INTERP_BILINEAR));
    gtk_about_dialog_set_logo(box, logo.get());
    g_list_free(icons);
  }
  const std::string address = about.support_mail.substr(about.support_mail.find(':') + 1);
  Text markup(
      g_markup_printf_escaped("Support: <a href=\"%s\">%s</a>", about.support_mail.c_str(), address.c_str()));
  GtkWidget* support = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(support), markup.get());
  gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), support, FALSE, FALSE, 6);
  gtk_widget_show(support);
  // Links leave the program as the page's own do: the window's new-window
  // handler sends them to the browser or the mail client.
  auto open_outside = +[](GtkWidget*, const char* uri, gpointer self) -> gboolean {
    const auto& on_new_window = static_cast<WebWindow*>(self)->spec_.on_new_window;
    if (on_new_window && uri != nullptr) on_new_window(uri);
    return TRUE;
  };
  g_signal_connect(dialog, "activate-link", G_CALLBACK(open_outside), this);
  g_signal_connect(support, "activate-link", G_CALLBACK(open_outside), this);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void WebWindow::edit(std::string_view command, const char* editing) {
  // In the find bar's text the commands act there; anywhere else, on the page.
  GtkWidget* focus = gtk_window_get_focus(window_);
  if (focus == nullptr || !GTK_IS_EDITABLE(focus)) {
    webkit_web_view_execute_editing_command(view_.get(), editing);
    return;
  }
  auto* editable = GTK_EDITABLE(focus);
  if (command == "cut") gtk_editable_cut_clipboard(editable);
  if (command == "copy") gtk_editable_copy_clipboard(editable);
  if (command == "paste") gtk_editable_paste_clipboard(editable);
  if (command == "select-all") gtk_editable_select_region(editable, 0, -1);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  const auto& spec = static_cast<WebWindow*>(self)->spec_;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (may_be_download_link(action)) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      const std::string uri = request_uri(action);
      const bool allowed = !spec.on_navigation || spec.on_navigation(uri);
      if (allowed) {
        // The program's own page needs no network process; any other load does.
        if (uri != "about:blank") static_cast<WebWindow*>(self)->backend_.resume_network_process();
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // No second web view is ever made this way; the handler decides where
      // the address goes instead.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (spec.on_new_window) spec.on_new_window(request_uri(action));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (static_cast<WebWindow*>(self)->server_error(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
      } else if (is_data_document(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        // A link that asked to download its data: address is a download
        // before any response decision; one that did not is a page the
        // policy never lets in, and never a file in the Downloads folder.
        webkit_policy_decision_ignore(decision);
      } else if (is_download(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
  }
  return FALSE;
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  const auto& spec = static_cast<WebWindow*>(self)->spec_;
  if (spec.on_new_window) spec.on_new_window(request_uri(action));
  return nullptr;
}

bool WebWindow::server_error(WebKitResponsePolicyDecision* decision) {
  if (!spec_.on_page || webkit_response_policy_decision_is_main_frame_main_resource(decision) == FALSE) {
    return false;
  }
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const unsigned status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
  // Error statuses only; which of them mean the page cannot be shown is the
  // handler's decision.
  if (status < 400) return false;
  const char* uri = webkit_uri_response_get_uri(response);
  auto html = spec_.on_page({.kind = PageEvent::Kind::failed,
                             .url = uri != nullptr ? uri : "",
                             .failure = PageEvent::Failure::http_status,
                             .status = static_cast<int>(status)});
  if (!html) return false;
  held_.load_failed();
  show_own_page(*html);
  return true;
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const PageEvent::Failure failure = failure_of(error);
  // A load cancelled for the next one says so late, after the next one may
  // have come: what the held scripts wait for is that next load's to tell.
  if (failure != PageEvent::Failure::cancelled) window->held_.load_failed();
  if (window->spec_.on_page) {
    auto html = window->spec_.on_page({.kind = PageEvent::Kind::failed,
                                       .url = uri != nullptr ? uri : "",
                                       .failure = failure,
                                       .message = error != nullptr ? error->message : ""});
    if (html) {
      window->show_own_page(*html);
      return TRUE;
    }
  }
  // A navigation we cancelled, or one that turned into a download, is not a
  // failure the user should see as an error page.
  return failure == PageEvent::Failure::policy || failure == PageEvent::Failure::cancelled;
}

gboolean WebWindow::on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                                   GTlsCertificateFlags, gpointer self) {
  // Never a way past it: the certificate is not trusted for this load, and
  // the page handler shows why. Without one the engine's error page follows.
  auto* window = static_cast<WebWindow*>(self);
  window->held_.load_failed();
  if (!window->spec_.on_page) return FALSE;
  auto html = window->spec_.on_page({.kind = PageEvent::Kind::failed,
                                     .url = uri != nullptr ? uri : "",
                                     .failure = PageEvent::Failure::tls,
                                     .message = "certificate not trusted"});
  if (!html) return FALSE;
  window->show_own_page(*html);
  return TRUE;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) window->held_.load_started();
  if (event == WEBKIT_LOAD_FINISHED) {
    spelling_page_loaded(webkit_web_view_get_context(view));
    // A page is back, with its scripts run: what waited for it can act on
    // it. The program's own page is not the page it waited for, nor is a
    // load that failed. (The address may already be the next load's: the
    // engine reports a load's end after a new one was asked for; while that
    // one is still under way, the end is not its.)
    if (webkit_web_view_is_loading(view) != FALSE) return;
    for (const auto& script : window->held_.load_finished()) {
      window->evaluate(script);
    }
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  window->held_.load_committed(window->showing_own_page());
  if (window->permissions_) window->permissions_->document_committed();
  window->backend_.watch_network_process();
  window->page_event({.kind = PageEvent::Kind::loaded, .url = uri != nullptr ? uri : ""});
}

void WebWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->held_.page_gone();
  using Termination = PageEvent::Termination;
  Termination termination = Termination::crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) termination = Termination::memory_limit;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) termination = Termination::by_program;
  const char* uri = webkit_web_view_get_uri(view);
  struct Ended {
    WebWindow* window;
    PageEvent event;
  };
  // One at a time: a later end before the loop came round replaces it.
  if (window->termination_source_ != 0) g_source_remove(window->termination_source_);
  window->termination_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* ended = static_cast<Ended*>(data);
        ended->window->termination_source_ = 0;
        ended->window->page_event(ended->event);
        return G_SOURCE_REMOVE;
      },
      new Ended{window,
                {.kind = PageEvent::Kind::terminated,
                 .url = uri != nullptr ? uri : "",
                 .termination = termination}},
      +[](gpointer data) { delete static_cast<Ended*>(data); });
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  Text text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  auto request = parse_bridge_message(text ? text.get() : "");
  if (!request) {
    reply_now(value, reply, false, request.error().message());
    return TRUE;
  }
  Host* host = window->backend_.host();
  if (host == nullptr) {
    reply_now(value, reply, false, "bridge_not_ready");
    return TRUE;
  }
  auto dispatcher = window->backend_.dispatcher();
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), dispatcher);
  host->on_invoke(
      window->spec_.label, request->url, request->command, request->args,
      [pending, dispatcher](bool ok, Json answer) {
        std::string reply_text = bridge_reply(ok, answer);
        if (dispatcher->on_main_thread()) {
          pending->send(reply_text);
        } else {
          dispatcher->post([pending, reply_text = std::move(reply_text)] { pending->send(reply_text); });
        }
      });
  return TRUE;
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  Host* host = window->backend_.host();
  return host != nullptr && host->on_close_requested(window->spec_.label);
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->destroyed_ = true;
  const std::string label = window->spec_.label;
  window->backend_.window_destroyed(label);  // deletes `window`
}

}  // namespace shell::gtk
