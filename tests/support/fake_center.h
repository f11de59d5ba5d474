// A notification centre in memory for unit tests: it records every request
// and answers the way the test sets it up (at once, never, or as if there were
// no centre at all). Safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "notices/center.h"

namespace fake {

class Center final : public notices::Center {
 public:
  // How the centre treats one kind of request.
  enum class Answer {
    now,     // answers at once
    never,   // keeps the request open until release()
    absent,  // there is no centre: the request is dropped unsent
  };

  // --- what the test sets up ---
  void set_status(std::string text) {
    std::lock_guard lock(mutex_);
    status_ = std::move(text);
  }
  // The status the user's choice in the prompt leaves behind.
  void set_status_after_prompt(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    after_prompt_ = std::move(text);
  }
  void set_delivery(notices::Delivery delivery) {
    std::lock_guard lock(mutex_);
    delivery_ = std::move(delivery);
  }
  void answer_status(Answer answer) { set(status_answer_, answer); }
  void answer_prompt(Answer answer) { set(prompt_answer_, answer); }
  void answer_show(Answer answer) { set(show_answer_, answer); }
  void answer_all(Answer answer) {
    answer_status(answer);
    answer_prompt(answer);
    answer_show(answer);
  }
  // Drops every request kept open, closing its channel.
  void release() {
    std::lock_guard lock(mutex_);
    held_status_.clear();
    held_prompt_.clear();
    held_show_.clear();
  }

  // --- what the test looks at ---
  int status_asks() const {
    std::lock_guard lock(mutex_);
    return status_asks_;
  }
  int prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  std::vector<notices::Notice> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Plays the user clicking a notification that carried `link`.
  void click(const std::string& link) {
    std::function<void(const std::string&)> on_click;
    {
      std::lock_guard lock(mutex_);
      on_click = on_click_;
    }
    if (on_click) on_click(link);
  }
  bool listening() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(on_click_);
  }

  // --- notices::Center ---
  notices::Receiver<std::string> ask_status() override {
    auto [sender, receiver] = notices::make_channel<std::string>();
    std::lock_guard lock(mutex_);
    ++status_asks_;
    settle(status_answer_, std::move(sender), status_, held_status_);
    return receiver;
  }

  notices::Receiver<notices::Signal> ask_authorization() override {
    auto [sender, receiver] = notices::make_channel<notices::Signal>();
    std::lock_guard lock(mutex_);
    ++prompts_;
    if (prompt_answer_ != Answer::absent && after_prompt_) status_ = *after_prompt_;
    settle(prompt_answer_, std::move(sender), notices::Signal{}, held_prompt_);
    return receiver;
  }

  notices::Receiver<notices::Delivery> ask_show(const notices::Notice& notice) override {
    auto [sender, receiver] = notices::make_channel<notices::Delivery>();
    std::lock_guard lock(mutex_);
    shown_.push_back(notice);
    settle(show_answer_, std::move(sender), delivery_, held_show_);
    return receiver;
  }

  void listen(std::function<void(const std::string& link)> on_click) override {
    std::lock_guard lock(mutex_);
    on_click_ = std::move(on_click);
  }

 private:
  void set(Answer& field, Answer answer) {
    std::lock_guard lock(mutex_);
    field = answer;
  }

  template <typename T>
  static void settle(Answer answer, notices::Sender<T> sender, T value,
                     std::vector<notices::Sender<T>>& held) {
    switch (answer) {
      case Answer::now:
        sender.send(std::move(value));
        return;
      case Answer::never:
        held.push_back(std::move(sender));
        return;
      case Answer::absent:
        return;  // the sender goes out of scope unsent: the channel closes
    }
  }

  mutable std::mutex mutex_;
  std::string status_ = notices::kGranted;
  std::optional<std::string> after_prompt_;
  notices::Delivery delivery_;
  Answer status_answer_ = Answer::now;
  Answer prompt_answer_ = Answer::now;
  Answer show_answer_ = Answer::now;
  int status_asks_ = 0;
  int prompts_ = 0;
  std::vector<notices::Notice> shown_;
  std::vector<notices::Sender<std::string>> held_status_;
  std::vector<notices::Sender<notices::Signal>> held_prompt_;
  std::vector<notices::Sender<notices::Delivery>> held_show_;
  std::function<void(const std::string&)> on_click_;
};

}  // namespace fake
