#include "shell/gtk/network_process_watch.h"

#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace shell::gtk {
namespace {

// The kernel keeps 15 bytes of a command's name.
constexpr const char* kNetworkProcess = "WebKitNetworkPr";

std::optional<pid_t> pid_of(const std::string& name) {
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(name));
}

// The pids the kernel lists as children of this process's threads; nullopt
// where it keeps no such lists.
std::optional<std::vector<pid_t>> listed_children() {
  std::vector<pid_t> pids;
  bool listed = false;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
       task.increment(error)) {
    std::ifstream children(task->path() / "children");
    if (!children) continue;
    listed = true;
    for (pid_t child = 0; children >> child;) pids.push_back(child);
  }
  if (!listed) return std::nullopt;
  return pids;
}

// Every process's parent, for a kernel without lists of children: a walk of
// all of /proc, which is why the search never runs on the main thread.
std::vector<pid_t> children_by_parent() {
  std::vector<pid_t> pids;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const auto pid = pid_of(entry->path().filename().string());
    if (!pid) continue;
    std::ifstream status(entry->path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("PPid:")) continue;
      const auto value = line.find_first_not_of(" \t", 5);
      if (value != std::string::npos && line.substr(value) == self) pids.push_back(*pid);
      break;
    }
  }
  return pids;
}

void close_pidfd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

unsigned long long ticks_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * ticks +
         static_cast<unsigned long long>(now.tv_nsec) * ticks / 1000000000ULL;
}

std::optional<ChildProcess> read_process(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold anything, brackets too: the fields follow the
  // last ")".
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > line.size()) {
    return std::nullopt;
  }
  ChildProcess process{.pid = pid, .name = line.substr(open + 1, close - open - 1)};
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  fields >> state;
  process.ended = state == "Z" || state == "X";
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;  // ppid ... itrealvalue
  if (!(fields >> process.started)) return std::nullopt;
  return process;
}

std::vector<ChildProcess> list_children() {
  auto pids = listed_children();
  if (!pids) pids = children_by_parent();
  std::vector<ChildProcess> children;
  for (pid_t pid : *pids) {
    if (auto child = read_process(pid)) children.push_back(std::move(*child));
  }
  return children;
}

ProcessSystem system_processes() {
  return {.open_pidfd = [](pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }};
}

NetworkProcessWatch::NetworkProcessWatch(std::function<void()> ended, ProcessSystem system)
    : ended_(std::move(ended)),
      system_(std::move(system)),
      since_(ticks_since_boot()),
      cancellable_(g_cancellable_new()) {}

NetworkProcessWatch::~NetworkProcessWatch() {
  // A search under way answers into nothing.
  g_cancellable_cancel(cancellable_.get());
  if (source_ != 0) g_source_remove(source_);
  close_pidfd(pidfd_);
}

void NetworkProcessWatch::arm() {
  if (followed_) return;
  // A search that started before the process did may not see it.
  if (searching_) {
    search_again_ = true;
    return;
  }
  search();
}

void NetworkProcessWatch::search() {
  searching_ = true;
  search_again_ = false;
  using Children = std::vector<ChildProcess>;
  GTask* task = g_task_new(nullptr, cancellable_.get(), &NetworkProcessWatch::on_listed, this);
  g_task_set_task_data(task, new std::function<Children()>(system_.children),
                       [](gpointer list) { delete static_cast<std::function<Children()>*>(list); });
  g_task_run_in_thread(task, [](GTask* self, gpointer, gpointer list, GCancellable*) {
    auto* children = new Children((*static_cast<std::function<Children()>*>(list))());
    g_task_return_pointer(self, children, [](gpointer found) { delete static_cast<Children*>(found); });
  });
  g_object_unref(task);
}

void NetworkProcessWatch::on_listed(GObject*, GAsyncResult* result, gpointer self) {
  // Cancelled only by the watch's end: then `self` is gone.
  std::unique_ptr<std::vector<ChildProcess>> children(
      static_cast<std::vector<ChildProcess>*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
  if (!children) return;
  auto* watch = static_cast<NetworkProcessWatch*>(self);
  watch->searching_ = false;
  watch->choose(*children);
  if (!watch->followed_ && watch->search_again_) watch->search();
}

void NetworkProcessWatch::choose(const std::vector<ChildProcess>& children) {
  if (followed_) return;
  // Reaped processes no longer need remembering.
  std::erase_if(reported_, [&children](const Identity& gone) {
    return std::none_of(children.begin(), children.end(), [&gone](const ChildProcess& child) {
      return Identity{child.pid, child.started} == gone;
    });
  });
  std::vector<ChildProcess> unreported_ends;
  for (const auto& child : children) {
    if (child.name != kNetworkProcess || child.started < since_) continue;
    if (std::ranges::find(reported_, Identity{child.pid, child.started}) != reported_.end()) continue;
    if (child.ended) {
      // It ended before the watch found it: its end counts all the same.
      unreported_ends.push_back(child);
    } else if (!followed_) {
      follow(child);
    }
  }
  for (const auto& child : unreported_ends) {
    reported_.emplace_back(child.pid, child.started);
    ended_();
  }
}

void NetworkProcessWatch::follow(const ChildProcess& child) {
  // A process descriptor becomes readable when the process ends, and always
  // names this process: a number the system has given to another process
  // since is never mistaken for it.
  const int fd = system_.open_pidfd(child.pid);
  const int error = fd < 0 ? errno : 0;
  followed_ = child;
  if (fd >= 0) {
    // The number was read before the descriptor was opened: it must still
    // name the process that was listed.
    const auto now = system_.read(child.pid);
    if (now && now->started == child.started) {
      pidfd_ = fd;
      source_ = g_unix_fd_add(fd, G_IO_IN, &NetworkProcessWatch::on_readable, this);
      return;
    }
    ::close(fd);
  }
  // Gone before it could be opened: it ended.
  if (fd >= 0 || error == ESRCH) {
    source_ = g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<NetworkProcessWatch*>(self)->end();
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  // No descriptor to be had (a kernel before 5.3, a seccomp filter, no free
  // descriptor): the process is looked at now and then instead.
  source_ = g_timeout_add(system_.poll_ms, &NetworkProcessWatch::on_poll, this);
}

void NetworkProcessWatch::end() {
  source_ = 0;
  close_pidfd(pidfd_);
  reported_.emplace_back(followed_->pid, followed_->started);
  followed_.reset();
  ended_();  // may arm() again
}

gboolean NetworkProcessWatch::on_readable(gint, GIOCondition, gpointer self) {
  static_cast<NetworkProcessWatch*>(self)->end();
  return G_SOURCE_REMOVE;
}

gboolean NetworkProcessWatch::on_poll(gpointer self) {
  auto* watch = static_cast<NetworkProcessWatch*>(self);
  const auto now = watch->system_.read(watch->followed_->pid);
  if (now && !now->ended && now->started == watch->followed_->started) return G_SOURCE_CONTINUE;
  watch->end();
  return G_SOURCE_REMOVE;
}

}  // namespace shell::gtk
