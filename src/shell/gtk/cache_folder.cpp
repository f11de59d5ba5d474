#include "shell/gtk/cache_folder.h"

#include <glib.h>

#include "base/report.h"

namespace shell::gtk {
namespace {

// Where GLib would put caches: the folder the environment names if any,
// else ~/.cache.
std::filesystem::path users_cache_folder() {
  const char* named = g_getenv("XDG_CACHE_HOME");
  if (named != nullptr && *named != '\0') return named;
  return std::filesystem::path(g_get_home_dir()) / ".cache";
}

std::filesystem::path name_own_cache_folder(const std::string& name) {
  const auto folder = own_cache_folder(name);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  g_setenv("XDG_CACHE_HOME", folder.c_str(), TRUE);
  if (folder != g_get_user_cache_dir()) {
    base::report("cache_folder_shared", std::string("the engine uses ") + g_get_user_cache_dir());
  }
  return folder;
}

}  // namespace

std::filesystem::path own_cache_folder(const std::string& name) {
  return users_cache_folder() / name;
}

std::filesystem::path use_own_cache_folder(const std::string& name) {
  // GLib reads the variable once; a second backend in the same process
  // (tests) must not nest folders.
  static const std::filesystem::path folder = name_own_cache_folder(name);
  return folder;
}

}  // namespace shell::gtk
