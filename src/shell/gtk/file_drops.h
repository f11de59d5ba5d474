// Files dragged from another program (a file manager) onto a window's page.
//
// The engine fires the page's drop event with none of the files in it, with
// or without its sandbox. So the program hands them over itself: each regular
// file the user dropped is served once, read-only, under an unguessable
// address of the program's own scheme, to the view it was dropped on, for its
// top document alone. A script in the bridge's isolated world, in the top
// frame only, holds what the program offers for the drop; when the engine's
// empty drop event reaches the top document it stops it and dispatches, at
// the same element and point, a drop event whose DataTransfer carries the
// files. A drop on a frame reaches the frame's document, which the script
// never sees: it gets the engine's drop as before, without the files.
//
// Nor do the engine's drag events say that files come (their types lack
// "Files"), and pages that take a drag only when they do would never see the
// drop. The engine reads a drag's addresses as it comes over the view; for a
// drag from another program whose drop the top document could have, the
// program tells that document the kinds of its files (never their names),
// and a script in its own world makes the DataTransfers of that drag's
// events show them (types, items), until the drag leaves or is dropped.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/gobject.h"
#include "shell/types.h"

namespace shell::gtk {

inline constexpr const char* kDropScheme = "pellix-drop";

// Serves dropped files at "pellix-drop://TOKEN/N" to the context's views.
class DroppedFileServer {
 public:
  struct File {
    std::string path;
    uint64_t size = 0;
    std::string type;  // MIME type
  };

  // Registers the scheme on `context`; once per context. Requests that come
  // after this object is gone are refused.
  explicit DroppedFileServer(WebKitWebContext* context);
  ~DroppedFileServer();
  DroppedFileServer(const DroppedFileServer&) = delete;
  DroppedFileServer& operator=(const DroppedFileServer&) = delete;

  // Offers `files` to the page of `origin` in `view`, in place of anything
  // offered to it before: each file may be read once, within a minute. The
  // addresses to read them at, in order.
  std::vector<std::string> offer(WebKitWebView* view, const std::string& origin, std::vector<File> files);
  // Takes back what was offered to `view`.
  void withdraw(WebKitWebView* view);

 private:
  struct Offer {
    WebKitWebView* view = nullptr;  // compared only
    std::string origin;
    std::vector<File> files;
    std::vector<bool> served;
    gint64 until = 0;  // g_get_monotonic_time()
  };
  struct Registration;

  void serve(WebKitURISchemeRequest* request);
  // The file `request` may read, taken off its offer; null when none.
  const File* take(WebKitURISchemeRequest* request, std::string& origin);

  Registration* registration_;
  std::map<std::string, Offer> offers_;  // by token
};

// Watches what is dropped on one view and offers its files to the view's top
// document, as the window's handler decides.
class FileDrops {
 public:
  // Adds the page's side to `content` (call before the view's first load).
  // `view`, `content`, `spec` and `server` outlive this object.
  FileDrops(WebKitWebView* view, WebKitUserContentManager* content, const WindowSpec& spec,
            DroppedFileServer& server);
  ~FileDrops();
  FileDrops(const FileDrops&) = delete;
  FileDrops& operator=(const FileDrops&) = delete;

 private:
  // Emission hooks: they run before any handler, the engine's included.
  static gboolean on_data_received(GSignalInvocationHint*, guint count, const GValue* values, gpointer self);
  static gboolean on_motion(GSignalInvocationHint*, guint count, const GValue* values, gpointer self);
  static gboolean on_leave(GSignalInvocationHint*, guint count, const GValue* values, gpointer self);
  static gboolean on_drop(GSignalInvocationHint*, guint count, const GValue* values, gpointer self);

  // The user dropped the drag whose addresses were read: its files are
  // offered to the page.
  void offer_dropped();
  // Takes back what the last drop offered, from the server and the page.
  void forget();
  // The addresses of `drag`, over the view now, were read: the page learns
  // that files come, if the window's handler says it may.
  void announce(GdkDragContext* drag);
  // The page learns the kinds of the files that come (a JSON array), or
  // that none do any longer.
  void tell_coming(const std::optional<std::string>& kinds);
  void tell_page(const std::string& call);

  WebKitWebView* view_;
  const WindowSpec& spec_;
  DroppedFileServer& server_;
  guint data_signal_ = 0;
  guint motion_signal_ = 0;
  guint leave_signal_ = 0;
  guint drop_signal_ = 0;
  gulong data_hook_ = 0;
  gulong motion_hook_ = 0;
  gulong leave_hook_ = 0;
  gulong drop_hook_ = 0;
  // The drag whose addresses the engine read last (held, so that no later
  // drag can take its place at the same address), and those addresses.
  Ref<GdkDragContext> drag_;
  std::optional<std::vector<std::string>> uris_;
  // It was dropped before its addresses came.
  bool dropped_ = false;
  // The drag over the view now, if any.
  Ref<GdkDragContext> over_;
  // The page was told that files come.
  bool told_ = false;
};

}  // namespace shell::gtk
