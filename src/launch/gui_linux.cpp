/*
 * Locates the GUI module from the running executable's real path, loads it and calls its entry
 * point; lookup and load failures come back as "gui_unavailable" errors.
 */
#include "launch/gui_linux.h"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

namespace launch {

base::Result<std::filesystem::path> gui_module() {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("gui_unavailable: " + ec.message());
  // Folds ".." by text alone: a folder of "../lib" would turn /opt/x/bin into /opt/x/lib.
  auto module = (executable.parent_path() / PELLIX_GUI_FOLDER / kGuiFile).lexically_normal();
  if (::access(module.c_str(), R_OK) != 0) {
    return base::fail("gui_unavailable: " + module.string() + ": " + std::generic_category().message(errno));
  }
  return module;
}

base::Result<GuiEntry> load_gui(const std::filesystem::path& module, Binding binding) {
  // RTLD_LOCAL keeps the module's own names to itself.
  void* handle = ::dlopen(module.c_str(), (binding == Binding::now ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
  if (handle == nullptr) return base::fail(std::string("gui_unavailable: ") + ::dlerror());
  auto entry = reinterpret_cast<GuiEntry>(::dlsym(handle, kGuiEntry));
  if (entry == nullptr) return base::fail(std::string("gui_unavailable: ") + ::dlerror());
  // The handle stays open, since closing it could unmap the code this pointer refers to.
  return entry;
}

base::Result<int> run_gui(const std::filesystem::path& module, const GuiStart& start) {
  auto entry = load_gui(module, Binding::lazy);
  if (!entry) return std::unexpected(entry.error());
  // A mismatched kGuiAbi arrives here as status 1, not as an error.
  return (*entry)(&start);
}

}  // namespace launch
