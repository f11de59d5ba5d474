// The page's notification commands and what a click on a notification does.
//
// The command bodies are tasks of the async runtime; each call has its own
// channels and deadlines, so any number may run at once. Waits on the system
// are bounded: kAnswerLimit for a status or a delivery, kPromptLimit for the
// permission prompt.
//
// Thread rules: the tasks run on any executor; listen and did_receive may be
// called from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "notices/center.h"
#include "notices/timers.h"
#include "shell/app.h"

namespace notices {

inline constexpr std::chrono::milliseconds kAnswerLimit{5'000};
inline constexpr std::chrono::milliseconds kPromptLimit{60'000};

// The failure of a delivery the system never answered.
inline constexpr const char* kNoAnswer = "the system did not answer";

// The current permission text; kDefault when the centre does not answer in
// time or cannot be reached. Never fails.
asio::awaitable<std::string> status(std::shared_ptr<Center> center, std::shared_ptr<Timers> timers);

// The permission, after asking the user first when `ask` is true and the user
// has not decided yet. The page learns only the resulting text: a refusal, an
// error and a prompt left open all show up as the status read afterwards.
asio::awaitable<std::string> notice_permission(std::shared_ptr<Center> center, std::shared_ptr<Timers> timers,
                                               bool ask);

// Shows a notification. `silent` true delivers it without sound; false or
// absent with the system's default sound. Fails with the system's text, or
// with kNoAnswer when no answer comes in time or there is no centre.
asio::awaitable<base::Result<void>> notice_show(std::shared_ptr<Center> center,
                                                std::shared_ptr<Timers> timers, std::string title,
                                                std::string body, std::string link,
                                                std::optional<bool> silent);

// A fresh request identifier: "pellix-" and a random unsigned 64-bit number.
std::string make_identifier();

// The script that steers the studio page to a clicked notification's link:
// only for links of the page's own form, which begin with "#c". The link is
// written as a JSON string literal of ASCII only, so no text of it can end the
// literal or the line.
std::optional<std::string> steering_script(const std::string& link);

// Brings `bring_forward` and the steering script to bear on clicks of the
// application's managed Center; does nothing when none is managed.
void listen(const shell::AppHandle& app, std::function<void(const shell::AppHandle&)> bring_forward);

// A click on one of our notifications: brings the program forward (always),
// then steers the `studio` window's page to `link` if it is of the page's own
// form. A failure to steer goes to standard error as "notice_open_failed".
void did_receive(const shell::AppHandle& app,
                 const std::function<void(const shell::AppHandle&)>& bring_forward, const std::string& link);

}  // namespace notices
