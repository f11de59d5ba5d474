#include "notices/notices.h"

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/report.h"

namespace notices {
namespace {

constexpr const char* kStudio = "studio";
constexpr const char* kSteeringPrefix = "#c";

}  // namespace

asio::awaitable<std::string> status(std::shared_ptr<Center> center, std::shared_ptr<Timers> timers) {
  // Named rather than temporary: g++ 12 mishandles temporaries that live
  // across a co_await.
  Receiver<std::string> answer = center->ask_status();
  std::optional<std::string> text = co_await answer.wait(*timers, kAnswerLimit);
  co_return text ? std::move(*text) : std::string(kDefault);
}

asio::awaitable<std::string> notice_permission(std::shared_ptr<Center> center, std::shared_ptr<Timers> timers,
                                               bool ask) {
  std::string current = co_await status(center, timers);
  if (!ask || current != kDefault) co_return current;
  // However the prompt ends (an answer, no centre, or the user leaving it
  // open), only the status read afterwards counts.
  Receiver<Signal> prompt = center->ask_authorization();
  (void)co_await prompt.wait(*timers, kPromptLimit);
  std::string after = co_await status(center, timers);
  co_return after;
}

asio::awaitable<base::Result<void>> notice_show(std::shared_ptr<Center> center,
                                                std::shared_ptr<Timers> timers, std::string title,
                                                std::string body, std::string link,
                                                std::optional<bool> silent) {
  Notice notice{make_identifier(), std::move(title), std::move(body), std::move(link),
                silent.value_or(false)};
  Receiver<Delivery> delivery = center->ask_show(notice);
  std::optional<Delivery> answer = co_await delivery.wait(*timers, kAnswerLimit);
  if (!answer) co_return base::fail(kNoAnswer);
  co_return std::move(*answer);
}

std::string make_identifier() {
  return "pellix-" + std::to_string(base::random_u64());
}

std::optional<std::string> steering_script(const std::string& link) {
  if (!link.starts_with(kSteeringPrefix)) return std::nullopt;
  // ASCII only: line and paragraph separators, like every other character
  // outside ASCII, become \u escapes. Text that is not UTF-8 cannot come from
  // the page's JSON; should it appear anyway it is replaced, never thrown on.
  const std::string literal =
      nlohmann::json(link).dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
  return "window.location.hash = " + literal;
}

void listen(const shell::AppHandle& app, std::function<void(const shell::AppHandle&)> bring_forward) {
  auto center = app->state().get<Center>();
  if (!center) return;
  // The centre lives as long as the application that manages it: hold the
  // application weakly so neither keeps the other alive.
  std::weak_ptr<shell::App> weak = app;
  center->listen([weak, bring_forward = std::move(bring_forward)](const std::string& link) {
    if (auto alive = weak.lock()) did_receive(alive, bring_forward, link);
  });
}

void did_receive(const shell::AppHandle& app,
                 const std::function<void(const shell::AppHandle&)>& bring_forward, const std::string& link) {
  bring_forward(app);
  auto window = app->get_window(kStudio);
  if (!window) return;
  auto script = steering_script(link);
  if (!script) return;
  if (auto steered = window->eval(*script); !steered) base::report("notice_open_failed", steered.error());
}

}  // namespace notices
