#include "shell/gtk/web_context.h"

#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "pellix/settings.h"

namespace shell::gtk {
namespace {

// Dev and test builds carry one certificate for the local cloud host; a
// release build carries none and trusts only the system's authorities. TLS
// errors are never ignored.
base::Result<void> pin_certificate(WebKitWebContext* context) {
  const std::string_view pem = pellix::settings::pinned_cert_pem;
  if (pem.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  GError* raw_error = nullptr;
  Ref<GTlsCertificate> certificate(
      g_tls_certificate_new_from_pem(pem.data(), static_cast<gssize>(pem.size()), &raw_error));
  ErrorPtr error(raw_error);
  if (!certificate) return base::fail(message_of(error.get(), "pinned_certificate_invalid"));

  raw_error = nullptr;
  GUri* origin = g_uri_parse(pellix::settings::cloud_origin, G_URI_FLAGS_NONE, &raw_error);
  error.reset(raw_error);
  if (origin == nullptr || g_uri_get_host(origin) == nullptr) {
    if (origin != nullptr) g_uri_unref(origin);
    return base::fail("cloud_origin_invalid");
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), g_uri_get_host(origin));
  g_uri_unref(origin);
  return {};
}

std::filesystem::path data_folder(const std::string& name) {
  return std::filesystem::path(g_get_user_data_dir()) / name;
}

void keep_cookies(WebKitWebContext* context, const std::string& name) {
  const auto cookies = data_folder(name) / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

// The kernel's clock for process start times: ticks since boot.
unsigned long long ticks_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * ticks +
         static_cast<unsigned long long>(now.tv_nsec) * ticks / 1000000000ULL;
}

// A child that runs (not one that has ended and waits to be reaped) and
// started at `since` or later: its start time in ticks since boot.
bool running_since(pid_t pid, unsigned long long since) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name may hold anything: the fields follow the last ")".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return false;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;  // ppid ... itrealvalue
  unsigned long long started = 0;
  return static_cast<bool>(fields >> started) && started >= since;
}

// The engine's network process among this process's children: its command
// name is the first 15 bytes of the program's name. -1 when none runs.
// Children from before `since` are not this program's: a program that
// replaced itself (a restart into an update) inherits its old children.
pid_t find_network_process(unsigned long long since) {
  auto is_it = [since](pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "WebKitNetworkPr" && running_since(pid, since);
  };
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
       task.increment(error)) {
    std::ifstream children(task->path() / "children");
    for (pid_t child = 0; children >> child;) {
      if (is_it(child)) return child;
    }
  }
  // The kernel's lists of children may miss one that came or went while
  // they were read: every process's parent then.
  const std::string self = std::to_string(::getpid());
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry->path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("PPid:")) continue;
      if (line.substr(line.find_first_not_of(" \t", 5)) == self && is_it(std::stoi(name)))
        return std::stoi(name);
      break;
    }
  }
  return -1;
}

// A web browser's cache model: pages left by navigation (the sign-in's)
// are kept for going back. Test builds: PELLIX_TEST_CACHE_MODEL=
// document-browser runs the other, for the benchmarks to compare.
WebKitCacheModel cache_model() {
#if defined(PELLIX_TEST_HOOKS)
  if (const char* wanted = g_getenv("PELLIX_TEST_CACHE_MODEL");
      wanted != nullptr && std::string_view(wanted) == "document-browser") {
    return WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
  }
#endif
  return WEBKIT_CACHE_MODEL_WEB_BROWSER;
}

}  // namespace

base::Result<Ref<WebKitWebContext>> make_web_context(const std::string& name, bool sandboxed) {
  const auto data_dir = data_folder(name);
  const auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) / name;
  Ref<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  Ref<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  // Before anything can start a web process: the engine refuses to change
  // it later.
  webkit_web_context_set_sandbox_enabled(context.get(), sandboxed ? TRUE : FALSE);
  webkit_web_context_set_cache_model(context.get(), cache_model());

  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  keep_cookies(context.get(), name);
  if (auto pinned = pin_certificate(context.get()); !pinned) return std::unexpected(pinned.error());
  return context;
}

void restore_network_settings(WebKitWebContext* context, const std::string& name) {
  keep_cookies(context, name);
  // It was pinned once already, so it cannot fail now.
  (void)pin_certificate(context);
}

NetworkProcessWatch::NetworkProcessWatch(std::function<void()> ended)
    : ended_(std::move(ended)), since_(ticks_since_boot()) {}

NetworkProcessWatch::~NetworkProcessWatch() {
  if (source_ != 0) g_source_remove(source_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void NetworkProcessWatch::arm() {
  if (pidfd_ >= 0) return;
  const pid_t pid = find_network_process(since_);
  if (pid < 0) return;
  // A process descriptor becomes readable when the process ends, and always
  // names this process: a number the system has given to another process
  // since is never mistaken for it.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  pidfd_ = fd;
  source_ = g_unix_fd_add(fd, G_IO_IN, &NetworkProcessWatch::on_ended, this);
}

gboolean NetworkProcessWatch::on_ended(gint, GIOCondition, gpointer self) {
  auto* watch = static_cast<NetworkProcessWatch*>(self);
  ::close(watch->pidfd_);
  watch->pidfd_ = -1;
  watch->source_ = 0;
  watch->ended_();  // may arm() again
  return G_SOURCE_REMOVE;
}

}  // namespace shell::gtk
