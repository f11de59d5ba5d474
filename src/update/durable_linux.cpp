// syncfs() covers a whole unpacked tree in one call, where one fsync() per file
// and folder would wait on the disk hundreds of times; the writeback started
// per file while unpacking leaves it little to wait for. Neither can be
// interrupted, so each runs in a child process that a stop leaves behind: the
// program's quit never waits for the disk, and the child, holding only the
// one folder, keeps nothing of the program (its window, its connections, the
// lock of a staging folder) alive after it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "update/durable.h"

namespace update {
namespace {

// How often the wait for the child looks at the stop token.
constexpr auto kPoll = std::chrono::milliseconds(10);

std::unexpected<base::Error> sync_failed(const std::filesystem::path& path, const std::string& why) {
  return base::fail("could not write " + path.string() + " to disk: " + why);
}

std::unexpected<base::Error> sync_failed(const std::filesystem::path& path, int error) {
  return sync_failed(path, std::strerror(error));
}

// The child's part: the folder becomes its only descriptor, then the call
// is made and its answer is the exit status. Until then it shares every
// descriptor of this process, the lock of a staging folder too, so a sweep
// at that moment takes the folder for one in use and leaves it (for later).
[[noreturn]] void call_in_child(int fd, FolderCall call) {
  if (::dup2(fd, STDIN_FILENO) < 0) ::_exit(errno);
  ::closefrom(STDIN_FILENO + 1);
  const int error = call(STDIN_FILENO);
  ::_exit(error > 0 && error < 256 ? error : (error == 0 ? 0 : EIO));
}

void collect_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Waits for the child's answer, or for a stop (then it is collected once it
// ends, by a thread of its own).
base::Result<void> wait_for_call(pid_t pid, const std::filesystem::path& folder,
                                 const std::stop_token& stop) {
  while (true) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFSIGNALED(status))
        return sync_failed(folder, "ended by signal " + std::to_string(WTERMSIG(status)));
      if (WEXITSTATUS(status) != 0) return sync_failed(folder, WEXITSTATUS(status));
      return {};
    }
    if (got < 0 && errno != EINTR) return sync_failed(folder, errno);
    if (stop.stop_requested()) {
      collect_later(pid);
      return base::fail("update_stopped");
    }
    std::this_thread::sleep_for(kPoll);
  }
}

int syncfs_call(int fd) {
  return ::syncfs(fd) == 0 ? 0 : errno;
}

int fsync_call(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

void start_writeback(int fd) {
  // Advice only: a file system that cannot does it at the final sync.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

base::Result<void> call_apart(const std::filesystem::path& folder, FolderCall call, std::stop_token stop) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sync_failed(folder, errno);
  // Started even when a stop is already requested: what is written then
  // still reaches the disk, only nobody waits for it.
  const pid_t pid = ::fork();
  if (pid == 0) call_in_child(fd, call);
  // Without a process to spare, the call is made here, however long it takes.
  const int error = pid < 0 ? call(fd) : 0;
  ::close(fd);
  if (pid < 0) return error == 0 ? base::Result<void>{} : sync_failed(folder, error);
  return wait_for_call(pid, folder, stop);
}

base::Result<void> sync_file_system(const std::filesystem::path& inside, std::stop_token stop) {
  return call_apart(inside, syncfs_call, std::move(stop));
}

base::Result<void> sync_folder(const std::filesystem::path& folder, std::stop_token stop) {
  return call_apart(folder, fsync_call, std::move(stop));
}

}  // namespace update
