/*
 * Runs an application around a platform backend. A Builder collects handlers and state; build()
 * claims the single instance, creates the App and starts its worker threads, and
 * Application::run() enters the backend's loop. While the loop runs, Core turns backend events
 * into handler calls, and Window calls go the other way, directly on the main thread or posted to
 * it. Once the loop returns, run() stops the workers, then the blocking jobs, and either starts
 * another program in this process's place or exits.
 */
#include "shell/app.h"

#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/environment.h"
#include "base/report.h"

namespace shell {

// A handler may be empty, so each is tested before it is called. Builder fills the set before the
// App exists, except run_event, which Application::run() puts in just before the loop starts.
struct App::Handlers {
  SingleInstanceHandler single_instance;
  InvokeHandler invoke;
  MenuHandler menu;
  WindowEventHandler window_event;
  SetupHandler setup;
  RunEventHandler run_event;
};

namespace {

constexpr int kRuntimeThreads = 2;
constexpr const char* kWindowNotFound = "window_not_found";
constexpr const char* kLoopClosed = "event_loop_closed";

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Signed, unsigned and floating-point values are separate kinds in nlohmann::json; they all
    // end up here.
    default:
      return "number";
  }
}

// The program's window icon, checked here once for every backend. A context
// without one leaves the platform's default.
base::Result<void> set_window_icon(Backend& backend, const Context& context) {
  if (context.window_icons.empty()) return {};
  for (const auto& image : context.window_icons) {
    // Four bytes a pixel: an image of size 32 needs 32 * 32 * 4 = 4096 bytes. A negative size
    // would wrap to a huge side, but the test for size <= 0 comes first and refuses it.
    const auto side = static_cast<size_t>(image.size);
    if (image.size <= 0 || image.rgba.size() != side * side * 4) return base::fail("window_icon_invalid");
  }
  return backend.set_default_icon(context.window_icons);
}

// Ends the process with `status`. While a blocking job still runs, nothing
// it may use is destroyed under it (no static destructors, no exit
// handlers): the process ends as it is, and what the system holds for it
// (its windows, its name on the session bus, its tray icon, its files) goes
// with it, as on every exit.
[[noreturn]] void end_process(int status, bool jobs_ended) {
  // std::_Exit may leave stdio buffers unwritten, so they are flushed here for both ways out.
  std::fflush(nullptr);
  if (!jobs_ended) std::_Exit(status);
  std::exit(status);
}

// Start-up faults end the process at once: one line, then the status.
[[noreturn]] void fault(const std::string& message, int status, bool jobs_ended) {
  base::warn(message);
  end_process(status, jobs_ended);
}

}  // namespace

// The backend's view of the application: it turns platform events into calls
// of the program's handlers.
class Core final : public Host {
 public:
  // Held weakly, so this view does not keep the App alive. Each event locks it, and that handle
  // keeps the App in place until the handler returns.
  explicit Core(std::weak_ptr<App> app) : app_(std::move(app)) {}

  void on_ready() override {
    auto app = app_.lock();
    if (!app) return;
    auto& handlers = *app->handlers_;
    // The ready event goes out before setup runs, so its handler cannot count on anything setup
    // creates.
    if (handlers.run_event) handlers.run_event(app, RunEvent::ready);
    if (!handlers.setup) return;
    if (auto done = handlers.setup(app); !done) {
      // As on every other way out: blocking jobs stop and are waited for first.
      const bool jobs_ended = app->stop_blocking(App::kBlockingAtExit);
      fault("Failed to setup app: error encountered during setup hook: " + done.error().message(), 101,
            jobs_ended);
    }
  }

  void on_second_instance(std::vector<std::string> args, std::string cwd) override {
    auto app = app_.lock();
    if (app && app->handlers_->single_instance) app->handlers_->single_instance(app, args, cwd);
  }

  void on_reopen() override {
    auto app = app_.lock();
    if (app && app->handlers_->run_event) app->handlers_->run_event(app, RunEvent::reopen);
  }

  bool on_close_requested(const std::string& label) override {
    auto app = app_.lock();
    if (!app || !app->handlers_->window_event) return false;
    WindowEvent event{WindowEventKind::close_requested, label};
    app->handlers_->window_event(Window(app, label), event);
    // Read only after the handler has returned, so the handler must decide before then. With no
    // application or no handler the answer is false.
    return event.close_prevented;
  }

  void on_destroyed(const std::string& label) override {
    auto app = app_.lock();
    if (!app) return;
    {
      // The label is removed and the lock released before the handler runs. The handler therefore
      // no longer finds this window through get_window(), and can look up or build windows, which
      // takes the same lock.
      std::lock_guard lock(app->labels_mutex_);
      std::erase(app->labels_, label);
    }
    if (!app->handlers_->window_event) return;
    WindowEvent event{WindowEventKind::destroyed, label};
    app->handlers_->window_event(Window(app, label), event);
  }

  void on_menu(const std::string& id) override {
    auto app = app_.lock();
    if (app && app->handlers_->menu) app->handlers_->menu(app, id);
  }

  void on_tray_menu(const std::string& id) override {
    auto app = app_.lock();
    if (app && app->tray_handler_) app->tray_handler_(app, id);
  }

  void on_tray_host(bool present) override {
    auto app = app_.lock();
    if (!app) return;
    // Stored before the handler hears of it, and also when no handler is set.
    app->tray_host_ = present;
    if (app->tray_host_handler_) app->tray_host_handler_(app, present);
  }

  void on_invoke(const std::string& label, const std::string& page_url, const std::string& command,
                 const Json& args, std::function<void(bool, Json)> reply) override {
    auto app = app_.lock();
    if (!app) return;
    // The permission check comes before any of the program's code runs.
    if (auto allowed = app->authority().check(command, label, page_url); !allowed) {
      reply(false, Json(allowed.error().message()));
      return;
    }
    // Arguments that are not an object, such as null or an array, count as none given, so a reader
    // of a required key reports it as missing.
    Invocation invocation(app, label, page_url, command, args.is_object() ? args : Json::object(),
                          std::move(reply));
    const bool handled = app->handlers_->invoke && app->handlers_->invoke(invocation);
    // If the handler returned false but had answered already, this rejection goes nowhere: the
    // first answer wins.
    if (!handled) invocation.reject(Json(std::string("command ") + command + " not found"));
  }

 private:
  std::weak_ptr<App> app_;
};

std::unique_ptr<Host> make_host(const AppHandle& app) {
  return std::make_unique<Core>(app);
}

// ---------------------------------------------------------------- Window

namespace {

// Runs `op` on the main thread and hands its answer back to the calling
// thread, which waits for it. A loop that ends before running it (its queue
// is dropped) answers that it is closed.
template <typename T>
base::Result<T> answer_from_main(const std::weak_ptr<App>& weak, Backend& backend,
                                 std::function<base::Result<T>(Backend&)> op) {
  auto answer = std::make_shared<std::promise<base::Result<T>>>();
  auto future = answer->get_future();
  if (!backend.post([weak, answer, op = std::move(op)] {
        auto alive = weak.lock();
        answer->set_value(alive ? op(alive->backend()) : base::fail(kLoopClosed));
      })) {
    return base::fail(kLoopClosed);
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return base::fail(kLoopClosed);
  }
}

// Runs `op` at once on the main thread; from another thread, has the main
// thread run it and waits for its answer.
template <typename T>
base::Result<T> answer_now_or_from_main(const std::weak_ptr<App>& weak,
                                        std::function<base::Result<T>(Backend&)> op) {
  auto app = weak.lock();
  if (!app) return base::fail(kLoopClosed);
  Backend& backend = app->backend();
  // Needed for more than speed: a main thread that posted the job and then waited for it would
  // block the very loop that has to run it.
  if (backend.on_main_thread()) return op(backend);
  return answer_from_main<T>(weak, backend, std::move(op));
}

}  // namespace

base::Result<void> Window::ask(std::function<base::Result<void>(Backend&)> op) const {
  // From another thread this waits, so the main thread must not be waiting for that thread at the
  // same time, or neither goes on.
  return answer_now_or_from_main<void>(app_, std::move(op));
}

// Unlike ask(), this never waits. On the main thread the caller gets the result of `op` itself;
// from another thread success means only that the job was queued, and the result `op` gives later
// is dropped.
base::Result<void> Window::request(std::function<base::Result<void>(Backend&)> op) const {
  auto app = app_.lock();
  if (!app) return base::fail(kLoopClosed);
  Backend& backend = app->backend();
  if (backend.on_main_thread()) return op(backend);
  std::weak_ptr<App> weak = app_;
  const bool queued = backend.post([weak, op = std::move(op)] {
    if (auto alive = weak.lock()) (void)op(alive->backend());
  });
  if (!queued) return base::fail(kLoopClosed);
  return {};
}

base::Result<void> Window::show() const {
  return ask([label = label_](Backend& b) { return b.show(label); });
}
base::Result<void> Window::hide() const {
  return ask([label = label_](Backend& b) { return b.hide(label); });
}
base::Result<void> Window::focus() const {
  return ask([label = label_](Backend& b) { return b.focus(label); });
}
base::Result<void> Window::minimize() const {
  return ask([label = label_](Backend& b) { return b.minimize(label); });
}
base::Result<void> Window::close() const {
  return request([label = label_](Backend& b) { return b.close(label); });
}
base::Result<void> Window::navigate(const std::string& url) const {
  // The label and the url are copied into the closure, because a queued job may run after this
  // Window and the caller's string are gone.
  return request([label = label_, url](Backend& b) { return b.navigate(label, url); });
}
base::Result<void> Window::reload() const {
  return request([label = label_](Backend& b) { return b.reload(label); });
}
base::Result<void> Window::set_zoom(double factor) const {
  return request([label = label_, factor](Backend& b) { return b.set_zoom(label, factor); });
}
base::Result<void> Window::eval(const std::string& script) const {
  return request([label = label_, script](Backend& b) { return b.eval(label, script); });
}
base::Result<void> Window::show_about(const About& about) const {
  return request([label = label_, about](Backend& b) { return b.show_about(label, about); });
}

base::Result<bool> Window::is_focused() const {
  // Calls the template directly, since ask() can only carry a result without a value.
  return answer_now_or_from_main<bool>(app_, [label = label_](Backend& b) { return b.is_focused(label); });
}

base::Result<bool> Window::is_visible() const {
  return answer_now_or_from_main<bool>(app_, [label = label_](Backend& b) { return b.is_visible(label); });
}

namespace {

// Runs `op` with `done` on the main thread (at once when already there);
// `done` hears kLoopClosed when the loop or the application is gone first.
template <typename T>
void ask_main(const std::weak_ptr<App>& weak, std::function<void(Backend&, std::function<void(T)>)> op,
              std::function<void(T)> done) {
  auto app = weak.lock();
  if (!app) {
    // Here `done` runs on the calling thread before this function returns, so a caller must not
    // hold a lock that `done` takes.
    done(base::fail(kLoopClosed));
    return;
  }
  Backend& backend = app->backend();
  if (backend.on_main_thread()) {
    op(backend, std::move(done));
    return;
  }
  // Both the queued job and the refusal path below may need the callback. Moved into the closure
  // alone, it would be lost when post() refuses the job.
  auto shared_done = std::make_shared<std::function<void(T)>>(std::move(done));
  if (!backend.post([weak, op = std::move(op), shared_done] {
        if (auto alive = weak.lock()) {
          op(alive->backend(), std::move(*shared_done));
        } else {
          (*shared_done)(base::fail(kLoopClosed));
        }
      })) {
    (*shared_done)(base::fail(kLoopClosed));
  }
}

}  // namespace

void Window::set_cookie(const Cookie& cookie, std::function<void(base::Result<void>)> done) const {
  using Done = std::function<void(base::Result<void>)>;
  // The type is spelled out because it cannot be deduced: a lambda is not a std::function until it
  // is converted.
  ask_main<base::Result<void>>(
      app_,
      [label = label_, cookie](Backend& b, Done answer) { b.set_cookie(label, cookie, std::move(answer)); },
      std::move(done));
}

void Window::cookies(const std::string& url,
                     std::function<void(base::Result<std::vector<Cookie>>)> done) const {
  using Done = std::function<void(base::Result<std::vector<Cookie>>)>;
  ask_main<base::Result<std::vector<Cookie>>>(
      app_, [label = label_, url](Backend& b, Done answer) { b.cookies(label, url, std::move(answer)); },
      std::move(done));
}

// ---------------------------------------------------------------- Invocation

Invocation::Invocation(AppHandle app, std::string label, std::string page_url, std::string command, Json args,
                       std::function<void(bool, Json)> reply)
    : app_(std::move(app)),
      label_(std::move(label)),
      page_url_(std::move(page_url)),
      command_(std::move(command)),
      args_(std::move(args)),
      reply_(std::make_shared<Reply>()) {
  // The reply sits behind a shared pointer, so copies of an Invocation would share one `done` flag
  // and still answer only once between them.
  reply_->send = std::move(reply);
}

namespace {

base::Error argument_error(const std::string& key, const std::string& command, const std::string& why) {
  return base::Error(std::string("invalid args `") + key + "` for command `" + command + "`: " + why);
}

}  // namespace

base::Result<std::string> Invocation::string_arg(const std::string& key) const {
  auto it = args_.find(key);
  if (it == args_.end()) {
    return std::unexpected(argument_error(key, command_, std::string("missing required key ") + key));
  }
  if (!it->is_string()) {
    // For a value of 5 the message ends in "invalid type: number, expected a string".
    return std::unexpected(argument_error(
        key, command_, std::string("invalid type: ") + json_type_name(*it) + ", expected a string"));
  }
  return it->get<std::string>();
}

base::Result<bool> Invocation::bool_arg(const std::string& key) const {
  auto it = args_.find(key);
  if (it == args_.end()) {
    return std::unexpected(argument_error(key, command_, std::string("missing required key ") + key));
  }
  if (!it->is_boolean()) {
    return std::unexpected(argument_error(
        key, command_, std::string("invalid type: ") + json_type_name(*it) + ", expected a boolean"));
  }
  return it->get<bool>();
}

base::Result<std::optional<bool>> Invocation::optional_bool_arg(const std::string& key) const {
  auto it = args_.find(key);
  // An explicit null counts as absent here, while bool_arg() refuses it as the wrong type.
  if (it == args_.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) {
    return std::unexpected(argument_error(
        key, command_, std::string("invalid type: ") + json_type_name(*it) + ", expected a boolean"));
  }
  return std::optional<bool>(it->get<bool>());
}

base::Error Invocation::state_missing(const std::string& field) const {
  return base::Error(std::string("state not managed for field `") + field + "` on command `" + command_ +
                     "`");
}

void Invocation::resolve(Json value) const {
  // The exchange lets one caller through even when several threads answer at once: the first sees
  // false and sends, and later calls of resolve() or reject() see true and do nothing.
  if (!reply_->done.exchange(true)) reply_->send(true, std::move(value));
}

void Invocation::reject(Json value) const {
  if (!reply_->done.exchange(true)) reply_->send(false, std::move(value));
}

// ---------------------------------------------------------------- App

App::App(Context context, std::unique_ptr<Backend> backend)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      authority_(context_.manifests),
      runtime_(std::make_unique<asio::io_context>()),
      handlers_(std::make_unique<Handlers>()) {}

App::~App() {
  stop_blocking();
  if (!runtime_) return;
  runtime_->stop();
  bool on_worker = false;
  for (auto& worker : workers_) {
    // The destructor runs on a worker when a task drops the last handle. A thread cannot join
    // itself, so that one is only noted here while the others are joined.
    if (worker.get_id() == std::this_thread::get_id()) {
      on_worker = true;
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  if (on_worker) {
    // The last handle went away inside a task: this thread is still running
    // the io_context, which must outlive it. Only happens while the process
    // ends, so the runtime is left to the process's end.
    for (auto& worker : workers_) {
      // Only this thread's own entry is still joinable. Destroying a joinable std::thread
      // terminates the process, so it has to be detached before workers_ goes.
      if (worker.joinable()) worker.detach();
    }
    (void)runtime_.release();
  }
}

asio::io_context& App::runtime() {
  return *runtime_;
}

void App::run_blocking(std::function<void(std::stop_token)> job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Held from the start of the thread until it is on the list, so a stop_blocking() on another
  // thread cannot miss a job that is already running. A job started after a stop gets a token that
  // already says stop.
  std::lock_guard lock(blocking_mutex_);
  // The thread captures `done` and `ends` rather than `this`, so the code around the job reads no
  // member of the App, even when the job has been detached.
  std::thread thread([job = std::move(job), stop = blocking_stop_.get_token(), done, ends = blocking_ends_] {
    // The job must not throw: an exception that leaves a std::thread's function terminates the
    // process.
    job(stop);
    {
      // The flag changes under the mutex that stop_blocking() waits with. Without it, a job could
      // end between the waiter's test and its sleep, and the waiter would miss the notice and
      // sleep on to the deadline.
      std::lock_guard announce(ends->mutex);
      done->store(true, std::memory_order_release);
    }
    ends->ended.notify_all();
  });
  // Jobs that have ended are joined here, so the list stays as long as the
  // number of jobs still running.
  std::erase_if(blocking_, [](Blocking& blocking) {
    if (!blocking.done->load(std::memory_order_acquire)) return false;
    // Short, although blocking_mutex_ is held: the flag is set after the job has returned, so only
    // the thread's last steps remain.
    blocking.thread.join();
    return true;
  });
  blocking_.push_back({std::move(thread), std::move(done)});
}

// Asks the listed jobs to stop and waits for them; a job ends early only if it watches its token.
// With a limit, jobs that outlast it are detached and the answer is false. Without one, the joins
// wait as long as the jobs take.
bool App::stop_blocking(std::optional<std::chrono::milliseconds> limit) {
  std::vector<Blocking> running;
  {
    std::lock_guard lock(blocking_mutex_);
    blocking_stop_.request_stop();
    // The list is taken under the lock but waited for outside it. Joining with the lock held would
    // deadlock with a job that is itself calling run_blocking().
    running.swap(blocking_);
  }
  // One deadline for the whole list, not one for each job: with a limit of 3 seconds, if the first
  // job takes 2, the second has 1 left. Without a limit the value is not used.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  bool all_ended = true;
  for (auto& blocking : running) {
    if (blocking.thread.get_id() == std::this_thread::get_id()) {
      // The last handle went away inside the job itself: it ends by itself.
      blocking.thread.detach();
      // This job does not count as unfinished, so it leaves the returned answer as it was.
      continue;
    }
    bool ended = true;
    if (limit) {
      std::unique_lock lock(blocking_ends_->mutex);
      // Gives the predicate's last value, so a job that has already ended counts as ended even
      // when earlier ones used up the time.
      ended = blocking_ends_->ended.wait_until(
          lock, deadline, [&] { return blocking.done->load(std::memory_order_acquire); });
    }
    if (ended) {
      blocking.thread.join();
    } else {
      // The thread runs on by itself. The false answer reaches end_process(), which then skips
      // static destructors and exit handlers.
      blocking.thread.detach();
      all_ended = false;
    }
  }
  return all_ended;
}

bool App::on_main_thread() const {
  return backend_->on_main_thread();
}

std::optional<Window> App::get_window(const std::string& label) {
  std::lock_guard lock(labels_mutex_);
  if (std::find(labels_.begin(), labels_.end(), label) == labels_.end()) return std::nullopt;
  // Holds only a weak handle and the label, so it may outlive the window it names.
  return Window(weak_from_this(), label);
}

std::vector<Window> App::windows() {
  std::lock_guard lock(labels_mutex_);
  std::vector<Window> result;
  for (const auto& label : labels_) result.emplace_back(weak_from_this(), label);
  return result;
}

base::Result<Window> App::build_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(labels_mutex_);
    if (std::find(labels_.begin(), labels_.end(), spec.label) != labels_.end()) {
      return base::fail(std::string("a window labelled ") + spec.label + " already exists");
    }
  }
  // Called without labels_mutex_, so events the backend raises while it creates the window can
  // take that lock. The label is listed only after success: a failed creation leaves nothing
  // behind, and until then get_window() does not find the window.
  if (auto created = backend_->create_window(spec); !created) return std::unexpected(created.error());
  std::lock_guard lock(labels_mutex_);
  labels_.push_back(spec.label);
  return Window(weak_from_this(), spec.label);
}

base::Result<void> App::run_on_main(std::function<void()> fn) {
  // Posts even when called on the main thread, unlike the Window operations. Success means that
  // `fn` was accepted, not that it has run.
  if (!backend_->post(std::move(fn))) return base::fail(kLoopClosed);
  return {};
}

base::Result<Menu> App::default_menu() {
  return backend_->default_menu();
}

base::Result<void> App::set_menu(const Menu& menu) {
  return backend_->set_menu(menu);
}

base::Result<void> App::add_tray(const TrayIcon& icon, MenuHandler on_menu, TrayHostHandler on_host) {
  // Both handlers are in place before the backend gets the icon, so an event raised during
  // add_tray() finds them.
  tray_handler_ = std::move(on_menu);
  tray_host_handler_ = std::move(on_host);
  return backend_->add_tray(icon);
}

base::Result<std::filesystem::path> App::downloads_dir() {
  return backend_->downloads_dir();
}

// From another thread this only queues the quit and returns, so the caller's code goes on. The
// clean-up is done by Application::run() once the loop has returned.
void App::exit(int code) {
  if (backend_->on_main_thread()) {
    backend_->quit(code);
    return;
  }
  std::weak_ptr<App> weak = weak_from_this();
  (void)backend_->post([weak, code] {
    if (auto app = weak.lock()) app->backend_->quit(code);
  });
}

void App::restart(std::filesystem::path executable) {
  {
    // The target is stored before the exit is asked for. Application::run() reads it after the
    // loop, and if it came later the process could simply end instead of restarting.
    std::lock_guard lock(restart_mutex_);
    restart_target_ = std::move(executable);
  }
  exit(0);
}

// ---------------------------------------------------------------- Application

Application::Application(AppHandle app, std::vector<std::string> args)
    : app_(std::move(app)), args_(std::move(args)) {}
Application::Application(Application&&) noexcept = default;
Application::~Application() = default;

namespace {

[[noreturn]] void exec_program(const std::filesystem::path& executable, std::vector<std::string> args) {
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until execve() has
  // read them.
  for (auto& arg : args) argv.push_back(arg.data());
  // execve() finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  // The environment the user started the program with, not the one it
  // gives its engine: the new program sets its own again.
  auto user = base::user_environment();
  ::execve(executable.c_str(), argv.data(), base::environment_pointers(user).data());
  // Reached only when execve() failed, since it does not return on success. The runtime is already
  // stopped by then, so all that is left is to report and end with status 1.
  base::report("restart_failed", std::string("could not start ") + executable.string());
  std::_Exit(1);
}

}  // namespace

// Ends the process on both of its paths, through exec_program() or end_process(), so code placed
// after a call to it does not run.
void Application::run(RunEventHandler on_run_event) {
  // Set before the loop starts, because on_ready() reads it for the ready event.
  app_->handlers_->run_event = std::move(on_run_event);
  Core core(app_);
  const int code = app_->backend().run(core);
  // The exit event comes before the clean-up, while the workers and blocking jobs have not yet
  // been told to stop.
  if (app_->handlers_->run_event) app_->handlers_->run_event(app_, RunEvent::exit);

  // Exit clean-up: stop the runtime so no task outlives the loop. The
  // backend has taken the windows off the screen already.
  app_->runtime_->stop();
  // stop() does not interrupt a handler that is already running, so each join waits for the one
  // its thread is in. Handlers still queued are not run.
  for (auto& worker : app_->workers_) {
    if (worker.joinable()) worker.join();
  }
  // Comes after the workers have ended, so no runtime task can start another blocking job once the
  // list has been taken.
  const bool jobs_ended = app_->stop_blocking(App::kBlockingAtExit);
  std::optional<std::filesystem::path> restart;
  {
    std::lock_guard lock(app_->restart_mutex_);
    restart = app_->restart_target_;
  }
  // A successful execve() throws away unwritten stdio buffers, so they are flushed first.
  std::fflush(nullptr);
  if (restart) {
    std::filesystem::path executable = *restart;
    // An empty target stands for this program's own first argument: started as /opt/a/b, it starts
    // /opt/a/b again.
    if (executable.empty() && !args_.empty()) executable = args_.front();
    // A job that outlasted its limit ends here as well, because a successful execve() replaces the
    // whole process with all its threads.
    exec_program(executable, args_);
  }
  end_process(code, jobs_ended);
}

// ---------------------------------------------------------------- Builder

Builder::Builder() : handlers_(std::make_unique<App::Handlers>()) {}
// Defined here because deleting the handlers needs the full App::Handlers type, which only this
// source file defines.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// This and the other setters replace what an earlier call gave and return the Builder for
// chaining. They take effect in the next build().
Builder& Builder::single_instance(SingleInstanceHandler handler) {
  handlers_->single_instance = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  handlers_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::on_menu_event(MenuHandler handler) {
  handlers_->menu = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  handlers_->window_event = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  handlers_->setup = std::move(handler);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  // build() passes these to claim_single_instance(), and a restart uses them as the new program's
  // argument list, so the first entry has to be the program's path.
  args_ = std::move(args);
  return *this;
}

base::Result<Application> Builder::build(Context context, std::unique_ptr<Backend> backend) {
  if (!backend) return base::fail("no platform backend");
  if (handlers_->single_instance) {
    // Three outcomes: true goes on, false ends this process with status 0, and an error goes on
    // too, so a failed claim does not stop the launch.
    auto claimed = backend->claim_single_instance(context.identifier, args_);
    // A running instance took the launch over: this process has nothing left to do.
    if (claimed && !*claimed) std::exit(0);
  }
  // Done before the App is created, because the context and the backend are moved into it on the
  // next line.
  if (auto icon = set_window_icon(*backend, context); !icon) return std::unexpected(icon.error());
  AppHandle app(new App(std::move(context), std::move(backend)));
  app->handlers_ = std::move(handlers_);
  // The setters dereference handlers_, so the Builder gets a fresh, empty set in place of the one
  // it gave away.
  handlers_ = std::make_unique<App::Handlers>();
  app->args_ = args_;
  // State goes in before the workers start, so no task can find it half filled.
  for (auto& add : pending_state_) add(app->state_);
  pending_state_.clear();

  // The workers get the bare runtime, not an AppHandle. A handle in each would keep the App alive,
  // and its destructor, which stops and joins them, would not run.
  auto* runtime = app->runtime_.get();
  app->workers_.reserve(kRuntimeThreads);
  for (int i = 0; i < kRuntimeThreads; ++i) {
    app->workers_.emplace_back([runtime] {
      // Without this guard run() would return as soon as no work is queued, and the worker would
      // end before its first task.
      auto guard = asio::make_work_guard(*runtime);
      // A task's exception must not take the whole runtime down with it.
      for (;;) {
        try {
          // Returns normally only after stop(), which ends the worker. After an exception the loop
          // calls it again, which asio allows without a restart().
          runtime->run();
          return;
        } catch (const std::exception& e) {
          base::report("runtime_task_failed", e.what());
        }
      }
    });
  }
  return Application(app, args_);
}

}  // namespace shell
