// The stand-in launchers (see fake_launchers.h), linked into every test
// program built on the portable modules alone.
#include "support/fake_launchers.h"

#include <condition_variable>
#include <mutex>

#include "browser/launch.h"

namespace fake_launchers {
namespace {

// One mutex guards the list and both failure messages, so a test can set them while another thread
// launches. The list shrinks only in clear(), which is what lets wait_for() compare its size with
// a count.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> launched;
  std::optional<std::string> browser_failure;
  std::optional<std::string> mail_failure;
};

// The static is built on first use, and C++ makes that construction thread-safe, so callers on
// different threads share one instance.
Record& record() {
  static Record instance;
  return instance;
}

// The member pointer picks which failure message applies. The address is recorded before that
// message is looked at, so a refused launch still shows up in launched().
base::Result<void> launch(const char* kind, std::string_view address,
                          std::optional<std::string> Record::*failure) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.launched.push_back(std::string(kind) + " " + std::string(address));
  r.changed.notify_all();
  if (auto message = r.*failure) return base::fail(*message);
  return {};
}

}  // namespace

std::vector<std::string> launched() {
  std::lock_guard lock(record().mutex);
  return record().launched;
}

void clear() {
  std::lock_guard lock(record().mutex);
  record().launched.clear();
  record().browser_failure.reset();
  record().mail_failure.reset();
}

void fail_browser(std::optional<std::string> message) {
  std::lock_guard lock(record().mutex);
  record().browser_failure = std::move(message);
}

void fail_mail(std::optional<std::string> message) {
  std::lock_guard lock(record().mutex);
  record().mail_failure = std::move(message);
}

// Launches made before the call count too, back to the last clear(), as the predicate is tested
// before sleeping.
bool wait_for(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(record().mutex);
  return record().changed.wait_for(lock, limit, [&] { return record().launched.size() >= count; });
}

}  // namespace fake_launchers

namespace browser {

base::Result<void> launch_browser(std::string_view address) {
  return fake_launchers::launch("browser", address, &fake_launchers::Record::browser_failure);
}

// A failing mail launcher fails as the real one does once it has started:
// later, through the refusal, not in the result.
base::Result<void> launch_mail(std::string_view address, Refusal on_refused) {
  // Copied out under the lock so that the refusal runs after it is released; a callback that calls
  // launched() would otherwise lock the same mutex twice.
  std::optional<std::string> failure;
  {
    auto& r = fake_launchers::record();
    std::lock_guard lock(r.mutex);
    r.launched.push_back("mail " + std::string(address));
    failure = r.mail_failure;
  }
  fake_launchers::record().changed.notify_all();
  if (failure && on_refused) on_refused(base::Error(*failure));
  return {};
}

}  // namespace browser
