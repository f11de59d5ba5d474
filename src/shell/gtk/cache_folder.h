// The engine's sandbox binds the whole cache folder that the environment
// names (XDG_CACHE_HOME) into the page's process, writable: every other
// program's caches with it. So the program names its own folder there,
// <the user's cache folder>/<name>, before the engine or the toolkit has
// read it; the engine keeps its caches there and the page sees nothing else
// of the user's. The programs it starts get the user's environment back
// (base/environment.h).
// Main thread, before any other thread runs.
#pragma once

#include <filesystem>
#include <string>

namespace shell::gtk {

// <the user's cache folder>/<name>, the user's folder as the environment
// names it now; nothing is made or changed.
std::filesystem::path own_cache_folder(const std::string& name);

// Makes the folder and names it as the cache folder of this process and
// the engine's; returns it. Once per process: a second call returns the
// first folder. Should GLib have read the variable already, the engine still
// sees the user's whole folder: one line says so.
std::filesystem::path use_own_cache_folder(const std::string& name);

}  // namespace shell::gtk
