#include "shell/gtk/downloads.h"

#include <string>
#include <utility>

#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

constexpr const char* kTrackedKey = "pellix-download";

struct Tracked {
  std::function<bool(DownloadEvent&)> handler;
  std::filesystem::path folder;
  std::string note;
  bool failed = false;
  std::string error;
  bool refused = false;  // the handler said no: it hears nothing more
};

std::string url_of(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::requested;
  event.url = url_of(download);
  event.destination = tracked->folder / (suggested != nullptr ? suggested : "");
  if (!tracked->handler || !tracked->handler(event)) {
    tracked->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  tracked->note = event.note;
  GError* raw_error = nullptr;
  Text uri(g_filename_to_uri(event.destination.c_str(), nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (!uri) {
    // Not an absolute path: there is nowhere sound to write it.
    tracked->error = "download_destination_invalid";
    webkit_download_cancel(download);
    return TRUE;
  }
  // WebKit writes "<destination>.wkdownload" first and renames it to the
  // destination at the end; neither may replace anything already there.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  tracked->failed = true;
  if (tracked->error.empty()) tracked->error = message_of(error, "download failed");
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto* tracked = static_cast<Tracked*>(data);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::finished;
  event.url = url_of(download);
  event.success = !tracked->failed;
  event.error = tracked->error;
  event.note = tracked->note;
  if (const char* destination = webkit_download_get_destination(download); destination != nullptr) {
    Text path(g_filename_from_uri(destination, nullptr, nullptr));
    if (path) event.destination = path.get();
  }
  g_signal_handlers_disconnect_by_data(download, tracked);
  auto handler = std::move(tracked->handler);
  const bool refused = tracked->refused;
  g_object_set_data(G_OBJECT(download), kTrackedKey, nullptr);  // frees `tracked`
  if (handler && !refused) handler(event);
}

}  // namespace

void track_download(WebKitDownload* download, std::function<bool(DownloadEvent&)> handler,
                    std::filesystem::path folder) {
  auto* tracked = new Tracked{std::move(handler), std::move(folder)};
  // Owned by the download, so a download that never ends frees it too.
  g_object_set_data_full(G_OBJECT(download), kTrackedKey, tracked,
                         [](gpointer memory) { delete static_cast<Tracked*>(memory); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracked);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), tracked);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), tracked);
}

void abandon_download(WebKitDownload* download, const std::string& why) {
  // Cancelling it is no way out: the engine crashes on a download whose
  // process is gone. It ends here instead, and the engine's own signals, if
  // any ever come, reach nobody.
  auto* tracked = static_cast<Tracked*>(g_object_get_data(G_OBJECT(download), kTrackedKey));
  if (tracked == nullptr) return;
  tracked->failed = true;
  if (tracked->error.empty()) tracked->error = why;
  on_finished(download, tracked);
}

}  // namespace shell::gtk
