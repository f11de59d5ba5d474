/*
 * Carries a page's call to the host and the answer back, as JSON text all the way. `invoke`
 * numbers each call and keeps its promise under that number until the answer comes. The number
 * stays on the script side: the host sees just command, args and url, and the isolated script
 * pairs the host's reply with the number again. On the host side `parse_bridge_message` reads a
 * call and `bridge_reply` writes the text that the page script parses to settle the promise.
 */
#include "shell/gtk/bridge.h"

namespace shell::gtk {
namespace {

// Page world: the page's handle on the bridge. Calls and answers travel as
// JSON text in CustomEvent details, the one kind of value that crosses
// script worlds unchanged.
constexpr const char* kPageScript = R"JS((() => {
  const doc = document;
  const pending = new Map();
  let next = 0;
  doc.addEventListener('pellix:bridge-response', (event) => {
    let response;
    try { response = JSON.parse(event.detail); } catch (e) { return; }
    const call = response && pending.get(response.id);
    if (!call) return;
    pending.delete(response.id);
    let reply;
    try { reply = JSON.parse(response.reply); } catch (e) { call.reject('bridge_reply_invalid'); return; }
    if (reply.ok === true) call.resolve(reply.value); else call.reject(reply.value);
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = ++next;
    let detail;
    try {
      detail = JSON.stringify({id, command: String(command), args: args === undefined ? {} : args});
    } catch (e) {
      reject(String(e && e.message || e));
      return;
    }
    pending.set(id, {resolve, reject});
    doc.dispatchEvent(new CustomEvent('pellix:bridge-request', {detail}));
  });
  Object.defineProperty(window, '__PELLIX__', {
    value: Object.freeze({invoke}), writable: false, configurable: false, enumerable: false});
})();)JS";

// Isolated world: forwards calls to the host with the document's address.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.pellix;
  const doc = document;
  const answer = (id, reply) => {
    doc.dispatchEvent(new CustomEvent('pellix:bridge-response', {detail: JSON.stringify({id, reply})}));
  };
  doc.addEventListener('pellix:bridge-request', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (e) { return; }
    if (!request || typeof request.id !== 'number' || typeof request.command !== 'string') return;
    const message = JSON.stringify({command: request.command, args: request.args, url: location.href});
    handler.postMessage(message).then(
        (reply) => answer(request.id, String(reply)),
        (error) => answer(request.id, JSON.stringify({ok: false, value: String(error && error.message || error)})));
  });
})();)JS";

}  // namespace

base::Result<BridgeRequest> parse_bridge_message(const std::string& text) {
  // With exceptions turned off, malformed text comes back as a discarded value, so it ends as an
  // error result like a message of the wrong shape.
  const Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return base::fail("bridge_message_invalid");
  const auto command = message.find("command");
  const auto url = message.find("url");
  // Each iterator is compared with end() before it is used, and the types are checked here because
  // get<std::string>() below throws on anything but text.
  if (command == message.end() || !command->is_string() || url == message.end() || !url->is_string()) {
    return base::fail("bridge_message_invalid");
  }
  BridgeRequest request{command->get<std::string>(), Json::object(), url->get<std::string>()};
  // A missing "args" leaves the empty object, while an explicit null is kept as null.
  // JSON.stringify drops a member it cannot express, such as a function, so such a call arrives
  // here without "args".
  if (const auto args = message.find("args"); args != message.end()) request.args = *args;
  return request;
}

// The page resolves on a literal true and rejects otherwise, handing over `value` either way:
// bridge_reply(true, 3) gives {"ok":true,"value":3} and the promise resolves with 3.
std::string bridge_reply(bool ok, const Json& value) {
  // Replace rather than throw on text that is not UTF-8: the page still gets
  // an answer.
  return Json{{"ok", ok}, {"value", value}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<void> install_bridge(WebKitUserContentManager* manager) {
  // Registered in the same world the bridge script runs in, as that script looks the handler up
  // there when it starts. On failure neither script is added, so pages get no `invoke`.
  if (webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                             kBridgeWorld) == FALSE) {
    return base::fail("bridge_register_failed");
  }
  add_page_script(manager, kPageScript);
  add_isolated_script(manager, kBridgeScript);
  return {};
}

void add_isolated_script(WebKitUserContentManager* manager, const char* source) {
  // Document start matters: a call dispatched before the bridge script listens would be heard by
  // nobody, and its promise would never settle.
  WebKitUserScript* script = webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                              kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager holds its own reference, so ours is dropped.
  webkit_user_script_unref(script);
}

void add_page_script(WebKitUserContentManager* manager, const char* source) {
  // The two null lists set no address filter, so the script runs whatever the top frame's address
  // is.
  WebKitUserScript* script =
      webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace shell::gtk
