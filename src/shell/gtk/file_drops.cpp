#include "shell/gtk/file_drops.h"

#include <charconv>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/random.h"
#include "base/report.h"
#include "base/url.h"
#include "shell/gtk/bridge.h"

namespace shell::gtk {
namespace {

// How long an offer waits for its page to read it.
constexpr gint64 kOfferLifetime = 60 * G_TIME_SPAN_SECOND;
constexpr size_t kTokenBytes = 32;

// The page's side, in the bridge's isolated world of the top frame. Only a
// drop event from the user (isTrusted: a page cannot make one up) takes what
// the program offered, and only the first one after the offer; the event it
// dispatches in its place is the page's to handle as it would the engine's.
constexpr const char* kDropScript = R"JS((() => {
  let offered = null;
  const doc = document;
  Object.defineProperty(window, '__pellixDrops', {value: Object.freeze({
    offer: (files) => { offered = files; },
    clear: () => { offered = null; },
    // The kinds of the files dragged over the page now (a list), or null.
    coming: (kinds) => {
      doc.dispatchEvent(new CustomEvent('pellix:files-coming', {detail: JSON.stringify(kinds)}));
    },
  })});
  const read = (file) => fetch(file.url, {cache: 'no-store'})
    .then((response) => {
      if (!response.ok) throw new Error('file_drop_unreadable');
      return response.blob();
    })
    .then((blob) => new File([blob], file.name, {type: file.type, lastModified: file.lastModified}));
  window.addEventListener('drop', (event) => {
    if (!event.isTrusted) return;
    const files = offered;
    offered = null;
    if (!files) return;
    // A file field takes the files from the engine itself; an engine that
    // hands them to the page is left to do so.
    if (event.target instanceof HTMLInputElement && event.target.type === 'file') return;
    if (event.dataTransfer && event.dataTransfer.files.length > 0) return;
    event.stopImmediatePropagation();
    event.preventDefault();
    const target = event.target;
    const init = {
      bubbles: true, cancelable: true, composed: true, detail: event.detail,
      screenX: event.screenX, screenY: event.screenY, clientX: event.clientX, clientY: event.clientY,
      ctrlKey: event.ctrlKey, shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey,
      button: event.button, buttons: event.buttons,
    };
    Promise.all(files.map(read)).then((loaded) => {
      const transfer = new DataTransfer();
      for (const file of loaded) transfer.items.add(file);
      init.dataTransfer = transfer;
      // Where the drop landed, unless the page took that element away
      // meanwhile: then whatever is at the point now.
      const at = target.isConnected ? target
          : (document.elementFromPoint(init.clientX, init.clientY) || document.documentElement);
      at.dispatchEvent(new DragEvent('drop', init));
    }, () => {});
  }, true);
})();)JS";

// The page's side, in its own world of the top frame: while the program says
// that files from elsewhere are dragged over the page, the DataTransfers of
// that drag's events (the user's: trusted) show them as a browser's do:
// "Files" among the types, one item of kind "file" and the file's media type
// for each, no file to read before the drop. A drag that starts in the page
// or ends there stops it, as does the program's word that the drag left.
// Other documents (frames) have DataTransfers of their own, never these.
constexpr const char* kComingScript = R"JS((() => {
  const proto = window.DataTransfer && DataTransfer.prototype;
  const types = proto && Object.getOwnPropertyDescriptor(proto, 'types');
  const items = proto && Object.getOwnPropertyDescriptor(proto, 'items');
  if (!types || !items || !types.get || !items.get) return;
  let coming = null;
  const shown = new WeakMap();  // DataTransfer -> kinds of its files
  const lists = new WeakMap();  // the engine's item list -> the one shown
  document.addEventListener('pellix:files-coming', (event) => {
    let kinds = null;
    try { kinds = JSON.parse(event.detail); } catch (e) {}
    coming = Array.isArray(kinds) ? kinds.map(String) : null;
  });
  const watch = (event) => {
    if (!event.isTrusted) return;
    if (event.type === 'dragstart' || event.type === 'drop' || event.type === 'dragend') coming = null;
    if (coming && event.dataTransfer) shown.set(event.dataTransfer, coming);
  };
  for (const type of ['dragstart', 'dragenter', 'dragover', 'dragleave', 'drop', 'dragend']) {
    window.addEventListener(type, watch, true);
  }
  const itemProto = window.DataTransferItem ? DataTransferItem.prototype : Object.prototype;
  const fileItem = (type) => Object.freeze(Object.create(itemProto, {
    kind: {value: 'file', enumerable: true},
    type: {value: type, enumerable: true},
    getAsFile: {value: () => null},
    getAsString: {value: () => {}},
    webkitGetAsEntry: {value: () => null},
  }));
  const withFiles = (list, kinds) => {
    const extra = kinds.map(fileItem);
    const count = () => list.length + extra.length;
    const item = (index) => (index < list.length ? list[index] : extra[index - list.length]);
    const indexOf = (key) => (typeof key === 'string' && /^(0|[1-9][0-9]*)$/.test(key) ? Number(key) : -1);
    return new Proxy(list, {
      get(target, key) {
        if (key === 'length') return count();
        if (key === Symbol.iterator) {
          return function* () { for (let i = 0; i < count(); ++i) yield item(i); };
        }
        const index = indexOf(key);
        if (index >= 0) return index < count() ? item(index) : undefined;
        const value = Reflect.get(target, key, target);
        return typeof value === 'function' && key !== 'constructor' ? value.bind(target) : value;
      },
      has(target, key) {
        const index = indexOf(key);
        return index >= 0 ? index < count() : Reflect.has(target, key);
      },
    });
  };
  const shows = {
    get types() {
      const own = types.get.call(this);
      if (!shown.has(this) || Array.prototype.includes.call(own, 'Files')) return own;
      return Object.freeze([...own, 'Files']);
    },
    get items() {
      const list = items.get.call(this);
      const kinds = shown.get(this);
      if (!kinds || Array.prototype.some.call(list, (item) => item.kind === 'file')) return list;
      if (!lists.has(list)) lists.set(list, withFiles(list, kinds));
      return lists.get(list);
    },
  };
  for (const name of ['types', 'items']) {
    Object.defineProperty(proto, name, {...Object.getOwnPropertyDescriptor(proto, name),
                                        get: Object.getOwnPropertyDescriptor(shows, name).get});
  }
})();)JS";

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// "pellix-drop://TOKEN/N" into its token and N.
bool parse_address(std::string_view uri, std::string& token, size_t& index) {
  const std::string prefix = std::string(kDropScheme) + "://";
  if (!uri.starts_with(prefix)) return false;
  uri.remove_prefix(prefix.size());
  const size_t slash = uri.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  token = std::string(uri.substr(0, slash));
  const std::string_view number = uri.substr(slash + 1);
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), index);
  return error == std::errc() && end == number.data() + number.size() && !number.empty();
}

void refuse(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

GdkAtom uri_list_target() {
  return gdk_atom_intern_static_string("text/uri-list");
}

// One dropped file: as the window's handler sees it, as the server reads it.
struct Dropped {
  FileDrop::File described;
  DroppedFileServer::File served;
  uint64_t modified_ms = 0;
};

// A dropped address as a file, as it is now; nothing for what is not a local
// file.
std::optional<Dropped> local_file(const char* uri) {
  char* host = nullptr;
  Text path(g_filename_from_uri(uri, &host, nullptr));
  Text owned_host(host);
  if (!path || (host != nullptr && g_ascii_strcasecmp(host, "localhost") != 0)) return std::nullopt;
  Ref<GFile> file(g_file_new_for_path(path.get()));
  Ref<GFileInfo> info(
      g_file_query_info(file.get(),
                        G_FILE_ATTRIBUTE_STANDARD_TYPE
                        "," G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME
                        "," G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE "," G_FILE_ATTRIBUTE_TIME_MODIFIED,
                        G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
  if (!info) return std::nullopt;
  const goffset size = g_file_info_get_size(info.get());
  const char* name = g_file_info_get_display_name(info.get());
  const char* kind =
      g_file_info_get_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE);
  Text mime(kind != nullptr ? g_content_type_get_mime_type(kind) : nullptr);
  Dropped dropped;
  dropped.described = {.name = name != nullptr ? name : "",
                       .size = static_cast<uint64_t>(size < 0 ? 0 : size),
                       .regular = g_file_info_get_file_type(info.get()) == G_FILE_TYPE_REGULAR};
  dropped.served = {.path = path.get(),
                    .size = dropped.described.size,
                    .type = mime ? mime.get() : "application/octet-stream"};
  dropped.modified_ms = g_file_info_get_attribute_uint64(info.get(), G_FILE_ATTRIBUTE_TIME_MODIFIED) * 1000;
  return dropped;
}

// The local files among `uris`, as they are now.
std::vector<Dropped> local_files(const std::vector<std::string>& uris) {
  std::vector<Dropped> files;
  for (const auto& uri : uris) {
    if (auto local = local_file(uri.c_str())) files.push_back(std::move(*local));
  }
  return files;
}

// `files` dropped on the document `view` shows, as the window's handler sees
// them.
FileDrop drop_of(WebKitWebView* view, const std::vector<Dropped>& files) {
  const char* page = webkit_web_view_get_uri(view);
  FileDrop drop{.url = page != nullptr ? page : ""};
  for (const auto& file : files) drop.files.push_back(file.described);
  return drop;
}

// A drag from another program: never one the program started itself, as a
// page's own drag of a link (which may name any file) is.
bool from_elsewhere(GdkDragContext* drag) {
  return gtk_drag_get_source_widget(drag) == nullptr;
}

}  // namespace

// What the scheme's callback reaches the server by: it outlives the server
// (the context keeps it), and says so once the server is gone.
struct DroppedFileServer::Registration {
  DroppedFileServer* server;
};

DroppedFileServer::DroppedFileServer(WebKitWebContext* context) : registration_(new Registration{this}) {
  webkit_web_context_register_uri_scheme(
      context, kDropScheme,
      +[](WebKitURISchemeRequest* request, gpointer data) {
        auto* registration = static_cast<Registration*>(data);
        if (registration->server == nullptr) {
          refuse(request, G_IO_ERROR_CLOSED, "file_drop_gone");
          return;
        }
        registration->server->serve(request);
      },
      registration_, +[](gpointer data) { delete static_cast<Registration*>(data); });
  // The page reads its files with fetch(): from its secure origin, across
  // origins, so the scheme must count as secure and answer with CORS.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kDropScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kDropScheme);
}

DroppedFileServer::~DroppedFileServer() {
  registration_->server = nullptr;
}

std::vector<std::string> DroppedFileServer::offer(WebKitWebView* view, const std::string& origin,
                                                  std::vector<File> files) {
  withdraw(view);
  const std::string token = hex(base::random_bytes(kTokenBytes));
  std::vector<std::string> addresses;
  for (size_t i = 0; i < files.size(); ++i) {
    addresses.push_back(std::string(kDropScheme) + "://" + token + "/" + std::to_string(i));
  }
  const size_t count = files.size();
  offers_[token] = Offer{.view = view,
                         .origin = origin,
                         .files = std::move(files),
                         .served = std::vector<bool>(count, false),
                         .until = g_get_monotonic_time() + kOfferLifetime};
  return addresses;
}

void DroppedFileServer::withdraw(WebKitWebView* view) {
  std::erase_if(offers_, [view](const auto& entry) { return entry.second.view == view; });
}

const DroppedFileServer::File* DroppedFileServer::take(WebKitURISchemeRequest* request, std::string& origin) {
  std::string token;
  size_t index = 0;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !parse_address(uri, token, index)) return nullptr;
  const auto found = offers_.find(token);
  if (found == offers_.end()) return nullptr;
  Offer& offer = found->second;
  if (g_get_monotonic_time() > offer.until) {
    offers_.erase(found);
    return nullptr;
  }
  // The view it was dropped on, reading it as its page: never another view,
  // nor a document of another origin.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* asker = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (webkit_uri_scheme_request_get_web_view(request) != offer.view || index >= offer.files.size() ||
      offer.served[index] || (method != nullptr && g_strcmp0(method, "GET") != 0) ||
      (asker != nullptr && offer.origin != asker)) {
    return nullptr;
  }
  offer.served[index] = true;
  origin = offer.origin;
  return &offer.files[index];
}

void DroppedFileServer::serve(WebKitURISchemeRequest* request) {
  std::string origin;
  const File* file = take(request, origin);
  if (file == nullptr) {
    refuse(request, G_IO_ERROR_NOT_FOUND, "file_drop_not_offered");
    return;
  }
  // Read as it is now, and only as it was when dropped: a file replaced by
  // something else since (a folder, a link elsewhere, other bytes) is not
  // what the user dropped.
  Ref<GFile> source(g_file_new_for_path(file->path.c_str()));
  Ref<GFileInputStream> stream(g_file_read(source.get(), nullptr, nullptr));
  Ref<GFileInfo> info(stream ? g_file_input_stream_query_info(stream.get(),
                                                              G_FILE_ATTRIBUTE_STANDARD_TYPE
                                                              "," G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                                              nullptr, nullptr)
                             : nullptr);
  if (!info || g_file_info_get_file_type(info.get()) != G_FILE_TYPE_REGULAR ||
      static_cast<uint64_t>(g_file_info_get_size(info.get())) != file->size) {
    base::report("file_drop_failed", stream ? "file_drop_changed" : "file_drop_unreadable");
    refuse(request, G_IO_ERROR_FAILED, "file_drop_changed");
    return;
  }
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream.get()), static_cast<gint64>(file->size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, file->type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

FileDrops::FileDrops(WebKitWebView* view, WebKitUserContentManager* content, const WindowSpec& spec,
                     DroppedFileServer& server)
    : view_(view), spec_(spec), server_(server) {
  add_isolated_script(content, kDropScript);
  add_page_script(content, kComingScript);
  data_signal_ = g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET);
  motion_signal_ = g_signal_lookup("drag-motion", GTK_TYPE_WIDGET);
  leave_signal_ = g_signal_lookup("drag-leave", GTK_TYPE_WIDGET);
  drop_signal_ = g_signal_lookup("drag-drop", GTK_TYPE_WIDGET);
  data_hook_ = g_signal_add_emission_hook(data_signal_, 0, on_data_received, this, nullptr);
  motion_hook_ = g_signal_add_emission_hook(motion_signal_, 0, on_motion, this, nullptr);
  leave_hook_ = g_signal_add_emission_hook(leave_signal_, 0, on_leave, this, nullptr);
  drop_hook_ = g_signal_add_emission_hook(drop_signal_, 0, on_drop, this, nullptr);
}

FileDrops::~FileDrops() {
  g_signal_remove_emission_hook(data_signal_, data_hook_);
  g_signal_remove_emission_hook(motion_signal_, motion_hook_);
  g_signal_remove_emission_hook(leave_signal_, leave_hook_);
  g_signal_remove_emission_hook(drop_signal_, drop_hook_);
  server_.withdraw(view_);
}

gboolean FileDrops::on_data_received(GSignalInvocationHint*, guint count, const GValue* values,
                                     gpointer self) {
  // (widget, context, x, y, data, info, time): the engine reads what a drag
  // offers as it enters the view (or as it is dropped), before it acts on it.
  auto* drops = static_cast<FileDrops*>(self);
  if (count < 5 || g_value_get_object(&values[0]) != drops->view_) return TRUE;
  auto* drag = GDK_DRAG_CONTEXT(g_value_get_object(&values[1]));
  auto* data = static_cast<GtkSelectionData*>(g_value_get_boxed(&values[4]));
  if (data == nullptr || gtk_selection_data_get_target(data) != uri_list_target() || !from_elsewhere(drag)) {
    return TRUE;
  }
  if (drops->drag_.get() != drag) {
    drops->tell_coming(std::nullopt);
    drops->drag_ = add_ref(drag);
    drops->dropped_ = false;
  }
  std::vector<std::string> read;
  if (char** uris = gtk_selection_data_get_uris(data); uris != nullptr) {
    for (char** uri = uris; *uri != nullptr; ++uri) read.emplace_back(*uri);
    g_strfreev(uris);
  }
  drops->uris_ = std::move(read);
  if (drops->dropped_) {
    drops->offer_dropped();
  } else {
    drops->announce(drag);
  }
  return TRUE;  // stay connected
}

gboolean FileDrops::on_motion(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
  // (widget, context, x, y, time), before the engine hears of it. The
  // engine reads the drag's addresses again each time it comes back over
  // the view, and it is announced again then.
  auto* drops = static_cast<FileDrops*>(self);
  if (count < 2 || g_value_get_object(&values[0]) != drops->view_) return TRUE;
  auto* drag = GDK_DRAG_CONTEXT(g_value_get_object(&values[1]));
  if (drops->over_.get() != drag) drops->over_ = add_ref(drag);
  return TRUE;
}

gboolean FileDrops::on_leave(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
  // (widget, context, time): the drag left the view, was cancelled, or is
  // about to be dropped (the toolkit says leave before drop).
  auto* drops = static_cast<FileDrops*>(self);
  if (count < 1 || g_value_get_object(&values[0]) != drops->view_) return TRUE;
  drops->over_.reset();
  drops->tell_coming(std::nullopt);
  return TRUE;
}

gboolean FileDrops::on_drop(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
  // (widget, context, x, y, time), before the engine hears of it: the page
  // learns of the files before the engine's drop event reaches it.
  auto* drops = static_cast<FileDrops*>(self);
  if (count < 2 || g_value_get_object(&values[0]) != drops->view_) return TRUE;
  auto* drag = GDK_DRAG_CONTEXT(g_value_get_object(&values[1]));
  drops->over_.reset();
  if (drops->drag_.get() == drag && drops->uris_) {
    drops->offer_dropped();
    return TRUE;
  }
  // Every drop replaces what an earlier one offered, taken or not (a drop
  // on a frame leaves the top document's offer untaken).
  drops->forget();
  if (g_list_find(gdk_drag_context_list_targets(drag), uri_list_target()) != nullptr &&
      from_elsewhere(drag)) {
    // The engine reads the addresses now: they are offered as they come,
    // still before the engine acts on the drop.
    drops->drag_ = add_ref(drag);
    drops->dropped_ = true;
  }
  return TRUE;
}

void FileDrops::forget() {
  tell_coming(std::nullopt);
  drag_.reset();
  uris_.reset();
  dropped_ = false;
  server_.withdraw(view_);
  tell_page("clear()");
}

void FileDrops::announce(GdkDragContext* drag) {
  if (over_.get() != drag || !spec_.on_file_drop) return;
  const std::vector<Dropped> files = local_files(*uris_);
  const FileDrop drop = drop_of(view_, files);
  if (drop.files.empty() || !spec_.on_file_drop(drop).announce) return;
  // A browser's kinds: a file's media type, none for a folder.
  Json kinds = Json::array();
  for (const auto& file : files) kinds.push_back(file.described.regular ? file.served.type : "");
  tell_coming(kinds.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void FileDrops::tell_coming(const std::optional<std::string>& kinds) {
  if (!kinds && !told_) return;
  told_ = kinds.has_value();
  tell_page("coming(" + kinds.value_or("null") + ")");
}

void FileDrops::offer_dropped() {
  const std::vector<std::string> uris = std::move(*uris_);
  forget();

  std::vector<Dropped> files = local_files(uris);
  const FileDrop drop = drop_of(view_, files);
  std::vector<Dropped> regular;
  for (auto& file : files) {
    if (file.described.regular) regular.push_back(std::move(file));
  }
  DropDecision decision;
  if (!drop.files.empty() && spec_.on_file_drop) decision = spec_.on_file_drop(drop);
  if (!decision.error.empty()) base::report("file_drop_failed", decision.error);
  auto parsed = base::Url::parse(drop.url);
  if (!decision.deliver || !parsed || regular.empty()) return;

  std::vector<DroppedFileServer::File> served;
  for (const auto& file : regular) served.push_back(file.served);
  const auto addresses = server_.offer(view_, parsed->origin(), std::move(served));
  Json offered = Json::array();
  for (size_t i = 0; i < regular.size(); ++i) {
    offered.push_back({{"url", addresses[i]},
                       {"name", regular[i].described.name},
                       {"size", regular[i].described.size},
                       {"type", regular[i].served.type},
                       {"lastModified", regular[i].modified_ms}});
  }
  tell_page("offer(" + offered.dump(-1, ' ', false, Json::error_handler_t::replace) + ")");
}

void FileDrops::tell_page(const std::string& call) {
  const std::string script = "window.__pellixDrops && window.__pellixDrops." + call + ";";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell::gtk
