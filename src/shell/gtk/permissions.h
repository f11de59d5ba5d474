// Answers a web view's permission requests (clipboard, camera, microphone,
// screen, location, ...) through its window's handlers, and puts the
// handlers' questions to the user in a prompt modal to the window.
//
// The engine does not say which frame asks. It asks for the clipboard only
// within a user's gesture, and a gesture belongs to the frame that took the
// input: so the window watches where the user's input goes. Each pointer
// button, key or touch the view receives clears the mark; a script in the
// top frame alone, in the bridge's isolated world, sets it again when that
// input reaches the top document. Input that went into a frame leaves it
// clear.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <string>

#include "base/error.h"
#include "shell/gtk/gobject.h"
#include "shell/types.h"

namespace shell::gtk {

// Turns on media streams (getUserMedia, getDisplayMedia) in a view's
// settings. Test builds started with PELLIX_TEST_MOCK_CAPTURE=1 capture from
// the engine's stand-in devices.
void enable_capture(WebKitSettings* settings);

// Adds the top frame's input watch to `manager`, before its view's first load.
base::Result<void> install_input_watch(WebKitUserContentManager* manager);

class PermissionRequests {
 public:
  // `view`, `content` (the view's, with the input watch), `window` and
  // `group` (the window's own group) outlive this object, as does `spec`.
  PermissionRequests(WebKitWebView* view, WebKitUserContentManager* content, GtkWindow* window,
                     GtkWindowGroup* group, const WindowSpec& spec);
  // Refuses what still waits for an answer.
  ~PermissionRequests();
  PermissionRequests(const PermissionRequests&) = delete;
  PermissionRequests& operator=(const PermissionRequests&) = delete;

  // The top frame committed to a new document (a load or a reload): what the
  // old one asked and nobody answered yet is refused.
  void document_committed();
  // The window was put away (hidden): its page stops using the camera,
  // microphone and screen, and the engine forgets what it was allowed, so
  // that the next request is put to the window's handler again.
  void window_hidden();

 private:
  struct Waiting {
    Ref<WebKitPermissionRequest> request;
    PermissionRequest asked;
    std::string question;  // for the prompt
  };

  static gboolean on_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self);
  static void on_top_input(WebKitUserContentManager*, gpointer message, gpointer self);
  static void on_response(GtkDialog*, gint response, gpointer self);
  static void on_prompt_destroyed(GtkWidget*, gpointer self);

  PermissionRequest describe(WebKitPermissionRequest* request) const;
  // Allows, refuses or queues `waiting` for the prompt, as the handler says.
  void decide(Waiting waiting);
  // Shows the prompt for the first request in the queue, if none is shown.
  void ask_next();
  void close_prompt();
  void refuse_all_waiting();

  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  GtkWindow* window_;
  GtkWindowGroup* group_;
  const WindowSpec& spec_;
  uint64_t document_ = 0;
  bool input_in_top_frame_ = false;
  // Requests for the prompt, the one shown first; one prompt at a time.
  std::deque<Waiting> waiting_;
  GtkWidget* prompt_ = nullptr;
};

}  // namespace shell::gtk
