/*
 * Tries to open a render node to decide whether web views composite, and sets the engine's
 * environment variable where none opens.
 */
#include "shell/gtk/rendering.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <system_error>

namespace shell::gtk {

bool gpu_renders(const std::filesystem::path& dri) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC);
    // A node that will not open is passed over: renderD128 refused and renderD129 opened still
    // gives true.
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

bool use_compositing() {
  static const bool answer = gpu_renders();
  return answer;
}

void choose_rendering() {
  if (!use_compositing()) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
}

}  // namespace shell::gtk
