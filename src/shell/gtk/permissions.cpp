/*
 * Takes each permission request of a web view, lets the window's handler decide it, and asks the
 * user where the handler says so. on_request describes the request and hands it to decide, which
 * answers at once or queues it; ask_next shows the queue's front, and on_response answers that one
 * and sends the rest through decide again. The input signals and the script's message share one
 * mark, which is copied into the request when it is made. A new document, a hidden window, a
 * destroyed prompt and the destructor refuse whatever is still queued.
 */
#include "shell/gtk/permissions.h"

#include <utility>

#include "shell/gtk/bridge.h"

namespace shell::gtk {
namespace {

using Kind = PermissionRequest::Kind;

// The script below and the signal detail in the constructor spell this name out again; all three
// must match, or the mark is never set.
constexpr const char* kInputHandler = "pellix-input";

// Trusted input only: a page can make up events, never an isTrusted one.
// Listeners on the window in the capture phase, added before any of the
// page's own, hear every event however the page handles it.
constexpr const char* kInputWatch = R"JS((() => {
  const handler = window.webkit.messageHandlers['pellix-input'];
  const tell = (event) => { if (event.isTrusted) handler.postMessage(''); };
  for (const type of ['mousedown', 'mouseup', 'keydown', 'keyup', 'touchstart', 'touchend']) {
    window.addEventListener(type, tell, true);
  }
})();)JS";

// The user's input as the view receives it, before the engine hands it to a frame.
constexpr const char* kInputSignals[] = {"button-press-event", "button-release-event", "key-press-event",
                                         "key-release-event", "touch-event"};

// A request of a type not tested here becomes `other` and still goes to the handler.
Kind kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return Kind::clipboard_read;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return Kind::media;
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return Kind::geolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return Kind::notifications;
  return Kind::other;
}

void carry_out(WebKitPermissionRequest* request, bool allowed) {
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
}

}  // namespace

void enable_capture(WebKitSettings* settings) {
  webkit_settings_set_enable_media_stream(settings, TRUE);
#if defined(PELLIX_TEST_HOOKS)
  // Any non-empty value turns the mock devices on, "0" included.
  if (const char* mock = g_getenv("PELLIX_TEST_MOCK_CAPTURE"); mock != nullptr && *mock != '\0') {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }
#endif
}

base::Result<void> install_input_watch(WebKitUserContentManager* manager) {
  // Registered before the script is added, since the script looks its handler up once, as it
  // starts. On failure the script is not added.
  if (webkit_user_content_manager_register_script_message_handler_in_world(manager, kInputHandler,
                                                                           kBridgeWorld) == FALSE) {
    return base::fail("input_watch_register_failed");
  }
  add_isolated_script(manager, kInputWatch);
  return {};
}

PermissionRequests::PermissionRequests(WebKitWebView* view, WebKitUserContentManager* content,
                                       GtkWindow* window, GtkWindowGroup* group, const WindowSpec& spec)
    : view_(view), content_(content), window_(window), group_(group), spec_(spec) {
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_request), this);
  // GTK runs a widget's own event handling after these handlers, so the mark is cleared before the
  // page receives the input and can set it again.
  for (const char* signal : kInputSignals) g_signal_connect(view_, signal, G_CALLBACK(on_input), this);
  g_signal_connect(content_, "script-message-received::pellix-input", G_CALLBACK(on_top_input), this);
}

PermissionRequests::~PermissionRequests() {
  // Both objects outlive this one and hold a bare pointer to it, so the signals go first.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  refuse_all_waiting();
}

void PermissionRequests::document_committed() {
  ++document_;
  // Input given to the old page must not count for the new one.
  input_in_top_frame_ = false;
  refuse_all_waiting();
}

void PermissionRequests::window_hidden() {
  refuse_all_waiting();
  webkit_web_view_set_camera_capture_state(view_, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
  webkit_web_view_set_microphone_capture_state(view_, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
  webkit_web_view_set_display_capture_state(view_, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
}

gboolean PermissionRequests::on_input(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<PermissionRequests*>(self)->input_in_top_frame_ = false;
  return FALSE;  // the view goes on to hand the input to the page
}

void PermissionRequests::on_top_input(WebKitUserContentManager*, gpointer, gpointer self) {
  // The message is not read; its arrival alone sets the mark.
  static_cast<PermissionRequests*>(self)->input_in_top_frame_ = true;
}

PermissionRequest PermissionRequests::describe(WebKitPermissionRequest* request) const {
  // The view's address, so a request from an embedded frame carries the top page's. Null becomes
  // empty text.
  const char* uri = webkit_web_view_get_uri(view_);
  PermissionRequest asked{.kind = kind_of(request),
                          .url = uri != nullptr ? uri : "",
                          .document = document_,
                          .input_in_top_frame = input_in_top_frame_};
  if (asked.kind == Kind::media) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    asked.screen = webkit_user_media_permission_is_for_display_device(media) != FALSE;
    // A screen request never counts as a camera one, while the microphone is judged apart: a
    // screen shared with sound gives screen and microphone true, camera false.
    asked.camera = !asked.screen && webkit_user_media_permission_is_for_video_device(media) != FALSE;
    asked.microphone = webkit_user_media_permission_is_for_audio_device(media) != FALSE;
  }
  return asked;
}

gboolean PermissionRequests::on_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  auto* permissions = static_cast<PermissionRequests*>(self);
  // Held until answered: the engine waits for the answer, and refuses a
  // request whose last reference goes unanswered.
  permissions->decide({add_ref(request), permissions->describe(request)});
  // Claims the signal, as the engine's default handling would deny a request that may still be
  // waiting for the user.
  return TRUE;
}

void PermissionRequests::decide(Waiting waiting) {
  PermissionDecision decision;
  // Without a handler, a default PermissionDecision settles the request.
  if (spec_.on_permission) decision = spec_.on_permission(waiting.asked);
  switch (decision.answer) {
    case PermissionDecision::Answer::allow:
      carry_out(waiting.request.get(), true);
      return;
    case PermissionDecision::Answer::deny:
      carry_out(waiting.request.get(), false);
      return;
    case PermissionDecision::Answer::ask:
      waiting.question = std::move(decision.question);
      // Queued before ask_next, which reads the front; with a prompt already open, the request
      // just waits its turn.
      waiting_.push_back(std::move(waiting));
      ask_next();
      return;
  }
}

void PermissionRequests::ask_next() {
  if (prompt_ != nullptr || waiting_.empty()) return;
  const std::string& question = waiting_.front().question;
  // The question is passed as an argument, not as the format, so a percent sign in it is shown as
  // it stands.
  prompt_ = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                   GTK_BUTTONS_NONE, "%s", question.c_str());
  auto* dialog = GTK_DIALOG(prompt_);
  // Modal to its window alone: the program's other windows stay free.
  gtk_window_group_add_window(group_, GTK_WINDOW(prompt_));
  gtk_window_set_modal(GTK_WINDOW(prompt_), TRUE);
  gtk_window_set_title(GTK_WINDOW(prompt_), question.c_str());
  GtkWidget* refuse = gtk_dialog_add_button(dialog, "Don't Allow", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(dialog, "Allow", GTK_RESPONSE_ACCEPT);
  // A key pressed without reading the question refuses.
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_REJECT);
  gtk_widget_grab_focus(refuse);
  g_signal_connect(prompt_, "response", G_CALLBACK(on_response), this);
  g_signal_connect(prompt_, "destroy", G_CALLBACK(on_prompt_destroyed), this);
  gtk_widget_show(prompt_);
}

void PermissionRequests::on_response(GtkDialog*, gint response, gpointer self) {
  auto* permissions = static_cast<PermissionRequests*>(self);
  // Closing the prompt (Escape, its title bar) is no yes.
  const bool allowed = response == GTK_RESPONSE_ACCEPT;
  // Closed first, so that prompt_ is null and decide can open the next prompt below.
  permissions->close_prompt();
  if (permissions->waiting_.empty()) return;
  Waiting answered = std::move(permissions->waiting_.front());
  // Off the queue before it is answered, so that refusing the waiting requests cannot answer it
  // twice.
  permissions->waiting_.pop_front();
  carry_out(answered.request.get(), allowed);
  if (permissions->spec_.on_permission_answered)
    permissions->spec_.on_permission_answered(answered.asked, allowed);
  // The answer may settle what waited behind it.
  std::deque<Waiting> rest = std::exchange(permissions->waiting_, {});
  // decide may queue again, so the loop runs over a list of its own. With B and C behind A, the
  // handler may now allow B outright and still ask about C, which then gets the prompt.
  for (auto& waiting : rest) permissions->decide(std::move(waiting));
}

void PermissionRequests::on_prompt_destroyed(GtkWidget*, gpointer self) {
  // Gone with its window, unanswered: the page is told no.
  auto* permissions = static_cast<PermissionRequests*>(self);
  // Cleared first, so that close_prompt finds nothing to do and does not destroy a widget already
  // on its way out.
  permissions->prompt_ = nullptr;
  permissions->refuse_all_waiting();
}

void PermissionRequests::close_prompt() {
  if (prompt_ == nullptr) return;
  GtkWidget* prompt = std::exchange(prompt_, nullptr);
  // Without this, destroying the prompt would run on_prompt_destroyed and refuse the whole queue,
  // the request just answered by the user included.
  g_signal_handlers_disconnect_by_data(prompt, this);
  gtk_widget_destroy(prompt);
}

void PermissionRequests::refuse_all_waiting() {
  close_prompt();
  // The queue is emptied before the first answer goes out. on_permission_answered is not called
  // for these refusals.
  for (auto& waiting : std::exchange(waiting_, {})) carry_out(waiting.request.get(), false);
}

}  // namespace shell::gtk
