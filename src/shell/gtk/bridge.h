// The script bridge between a page and the host.
//
// The host's message handler lives in an isolated script world that page
// scripts cannot see. A small bridge script runs in that world in the top
// frame only; the page's own world gets `window.__PELLIX__.invoke(command,
// args)`, which hands the call to the bridge through a DOM event on the
// document. The bridge adds the calling document's address itself, so the
// host learns the page's URL from code the page cannot change, and frames
// (which get neither script) reach the host only through their top document.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "base/error.h"
#include "shell/types.h"

namespace shell::gtk {

inline constexpr const char* kBridgeWorld = "pellix-bridge-world";
inline constexpr const char* kBridgeHandler = "pellix";

struct BridgeRequest {
  std::string command;
  Json args;
  std::string url;
};

// Reads the bridge's message: {"command": text, "args": any, "url": text}.
base::Result<BridgeRequest> parse_bridge_message(const std::string& text);

// The reply the bridge hands back to the page: {"ok": bool, "value": any}.
std::string bridge_reply(bool ok, const Json& value);

// Adds both scripts and registers the handler; connect to
// "script-message-with-reply-received::pellix" before calling.
base::Result<void> install_bridge(WebKitUserContentManager* manager);

// Adds `source` to the top frame's documents in the bridge's isolated world,
// before the page's own scripts.
void add_isolated_script(WebKitUserContentManager* manager, const char* source);
// Adds `source` to the top frame's documents in the page's own world, before
// the page's own scripts.
void add_page_script(WebKitUserContentManager* manager, const char* source);

}  // namespace shell::gtk
