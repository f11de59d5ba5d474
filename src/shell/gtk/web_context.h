// The one WebKit web context that every window's web view shares, so that
// all windows share one cookie store, cache and network process.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "shell/gtk/gobject.h"

namespace shell::gtk {

// `name` names the program's data folder (its identifier); the engine keeps
// its caches in `cache_folder`.
// Cookies persist in the data folder. A build that pins a certificate for
// its cloud host trusts exactly that certificate for that host. Making it
// starts the engine's network process, but no web process yet.
base::Result<Ref<WebKitWebContext>> make_web_context(const std::string& name,
                                                     const std::filesystem::path& cache_folder);

// With `sandboxed`, the engine runs its web processes in its sandbox. Call
// once, before any web view exists: the engine refuses to change it after
// its first web process.
void set_sandbox(WebKitWebContext* context, bool sandboxed);

// Tells a new network process what the one before it was told: the cookie
// store and the pinned certificate, which the engine does not hand on.
void restore_network_settings(WebKitWebContext* context, const std::string& name);

}  // namespace shell::gtk
