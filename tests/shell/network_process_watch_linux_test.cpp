// The network-process watch against real children of the test, named as the
// engine names its network process: which it follows, which it leaves
// alone, and that every end is reported once, with or without pidfd_open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <thread>
#include <vector>

#include "shell/gtk/network_process_watch.h"

namespace {

using shell::gtk::NetworkProcessWatch;
using shell::gtk::ProcessSystem;
using namespace std::chrono_literals;

constexpr const char* kNetwork = "WebKitNetworkPr";

// Children of the test; each is killed and reaped at the end.
class Children {
 public:
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // A child named `name` that sleeps until killed, or ends at once.
  pid_t start(const char* name, bool ends_at_once = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, name);
      if (ends_at_once) ::_exit(0);
      for (;;) ::pause();
    }
    pids_.push_back(pid);
    // Named once it has run as far as that, or has ended.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (auto seen = shell::gtk::read_process(pid); seen && !seen->ended && seen->name != name;
         seen = shell::gtk::read_process(pid)) {
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(1ms);
    }
    return pid;
  }
  // Waits until `pid` has ended and waits to be reaped, as the engine's
  // ended processes do until its main loop comes round.
  static void wait_ended(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid)
        return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "child " << pid << " did not end";
  }
  void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    wait_ended(pid);
  }
  void reap(pid_t pid) {
    ::waitpid(pid, nullptr, 0);
    std::erase(pids_, pid);
  }

 private:
  std::vector<pid_t> pids_;
};

// Runs the main loop until `done` holds or `limit` passes.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs the main loop for `span`, arming the watch now and then as the
// program does on every load.
void run_arming(NetworkProcessWatch& watch, std::chrono::milliseconds span) {
  run_until(
      [&watch, until = std::chrono::steady_clock::now() + span] {
        watch.arm();
        return std::chrono::steady_clock::now() >= until;
      },
      span + 1s);
}

// Process start times count in ticks of 10 ms: a child started before the
// watch must start in an earlier tick.
void next_tick() {
  std::this_thread::sleep_for(30ms);
}

struct Opener {
  const char* name;
  std::function<int(pid_t)> open;
};

void PrintTo(const Opener& opener, std::ostream* out) {
  *out << opener.name;
}

class NetworkProcessWatchTest : public ::testing::TestWithParam<Opener> {
 protected:
  ProcessSystem system() const {
    ProcessSystem system = shell::gtk::system_processes();
    system.open_pidfd = GetParam().open;
    system.poll_ms = 50;
    return system;
  }
};

TEST_P(NetworkProcessWatchTest, FollowsOnlyANetworkProcessStartedSinceAndReportsItsEndOnce) {
  Children children;
  const pid_t before = children.start(kNetwork);
  const pid_t ended_before = children.start(kNetwork, /*ends_at_once=*/true);
  Children::wait_ended(ended_before);
  next_tick();
  int ends = 0;
  NetworkProcessWatch watch([&ends] { ++ends; }, system());
  const pid_t other = children.start("WebKitWebProces");
  run_arming(watch, 300ms);
  // Neither the older children, ended or not, nor a child of another name.
  EXPECT_FALSE(watch.armed());
  EXPECT_EQ(ends, 0);

  children.start(kNetwork);
  ASSERT_TRUE(run_until([&watch] {
    watch.arm();
    return watch.armed();
  }));
  children.end(before);
  children.end(other);
  run_arming(watch, 300ms);
  EXPECT_TRUE(watch.armed());
  EXPECT_EQ(ends, 0);

  // The one followed ends, and stays unreaped while the watch is armed
  // again and again: one end.
  const pid_t network = [] {
    for (const auto& child : shell::gtk::list_children()) {
      if (child.name == kNetwork && !child.ended) return child.pid;
    }
    return pid_t{-1};
  }();
  ASSERT_GT(network, 0);
  children.end(network);
  ASSERT_TRUE(run_until([&ends] { return ends > 0; }));
  run_arming(watch, 300ms);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(watch.armed());

  // The engine starts the next one: followed, and its end reported too.
  children.reap(network);
  const pid_t next = children.start(kNetwork);
  ASSERT_TRUE(run_until([&watch] {
    watch.arm();
    return watch.armed();
  }));
  children.end(next);
  ASSERT_TRUE(run_until([&ends] { return ends == 2; }));
  run_arming(watch, 200ms);
  EXPECT_EQ(ends, 2);
}

TEST_P(NetworkProcessWatchTest, AProcessThatEndedBeforeTheWatchFoundItIsReportedOnce) {
  Children children;
  int ends = 0;
  NetworkProcessWatch watch([&ends] { ++ends; }, system());
  const pid_t network = children.start(kNetwork, /*ends_at_once=*/true);
  Children::wait_ended(network);
  watch.arm();
  ASSERT_TRUE(run_until([&ends] { return ends > 0; }));
  run_arming(watch, 300ms);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(watch.armed());
}

int pidfd_open(pid_t pid) {
  return shell::gtk::system_processes().open_pidfd(pid);
}

INSTANTIATE_TEST_SUITE_P(Openers, NetworkProcessWatchTest,
                         ::testing::Values(Opener{"pidfd", pidfd_open},
                                           // A kernel before 5.3, or a filter that refuses the call.
                                           Opener{"no_pidfd",
                                                  [](pid_t) {
                                                    errno = ENOSYS;
                                                    return -1;
                                                  }},
                                           Opener{"no_descriptor_left",
                                                  [](pid_t) {
                                                    errno = EMFILE;
                                                    return -1;
                                                  }}),
                         [](const auto& opener) { return std::string(opener.param.name); });

TEST(NetworkProcessWatch, AProcessReapedBetweenBeingListedAndOpenedIsReported) {
  Children children;
  int ends = 0;
  ProcessSystem system = shell::gtk::system_processes();
  // The engine reaps it just before the descriptor is asked for.
  system.open_pidfd = [&children](pid_t pid) {
    children.end(pid);
    children.reap(pid);
    return pidfd_open(pid);
  };
  NetworkProcessWatch watch([&ends] { ++ends; }, system);
  children.start(kNetwork);
  ASSERT_TRUE(run_until([&watch, &ends] {
    watch.arm();
    return ends > 0;
  }));
  run_arming(watch, 300ms);
  EXPECT_EQ(ends, 1);
}

TEST(NetworkProcessWatch, ANumberGivenToAnotherProcessMeanwhileIsNotFollowed) {
  Children children;
  int ends = 0;
  ProcessSystem system = shell::gtk::system_processes();
  // Between the listing and the descriptor the listed process went, and its
  // number now names a process started later.
  system.read = [](pid_t pid) {
    auto now = shell::gtk::read_process(pid);
    if (now) now->started += 1000;
    return now;
  };
  NetworkProcessWatch watch([&ends] { ++ends; }, system);
  children.start(kNetwork);
  ASSERT_TRUE(run_until([&watch, &ends] {
    watch.arm();
    return ends > 0;
  }));
  run_arming(watch, 300ms);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(watch.armed());
}

TEST(NetworkProcessWatch, ListsTheTestsOwnChildrenWithTheirStartAndState) {
  Children children;
  const auto since = shell::gtk::ticks_since_boot();
  const pid_t running = children.start("pellix-running");
  const pid_t ended = children.start("pellix-ended", /*ends_at_once=*/true);
  Children::wait_ended(ended);
  std::map<pid_t, shell::gtk::ChildProcess> listed;
  for (auto& child : shell::gtk::list_children()) listed[child.pid] = child;
  ASSERT_TRUE(listed.contains(running));
  ASSERT_TRUE(listed.contains(ended));
  EXPECT_EQ(listed[running].name, "pellix-running");
  EXPECT_FALSE(listed[running].ended);
  EXPECT_GE(listed[running].started + 1, since);
  EXPECT_LE(listed[running].started, shell::gtk::ticks_since_boot());
  EXPECT_EQ(listed[ended].name, "pellix-ended");
  EXPECT_TRUE(listed[ended].ended);
  EXPECT_FALSE(listed.contains(::getpid()));
}

}  // namespace
