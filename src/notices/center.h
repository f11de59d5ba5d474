// The system's notification centre, as the page's notification commands see it.
//
// Every request is asynchronous: the system answers later, on a thread of its
// own choosing, through the one-shot channel whose Receiver the request gives
// back. When there is no notification centre to ask (no service on the
// desktop's session bus, a program not run from its bundle on the Mac) the
// request never reaches the system and its channel is closed at once.
//
// Thread rules: every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "notices/channel.h"

namespace notices {

// The permission texts the page sees.
inline constexpr const char* kGranted = "granted";
inline constexpr const char* kDenied = "denied";
inline constexpr const char* kDefault = "default";

// One notification request: texts are passed on unchanged.
struct Notice {
  std::string identifier;  // fresh for every request, so none replaces another
  std::string title;
  std::string body;
  std::string link;   // handed back when the user clicks the notification
  bool mute = false;  // true: delivered without the system's default sound
};

// Success, or the system's own text for a failed delivery.
using Delivery = base::Result<void>;

class Center {
 public:
  virtual ~Center() = default;

  // The permission to show notifications: kGranted, kDenied or kDefault.
  virtual Receiver<std::string> ask_status() = 0;
  // Asks the user for permission to show notifications with alerts and sound
  // (not badges). The signal says only that the system has answered; what it
  // answered is learned by asking for the status again.
  virtual Receiver<Signal> ask_authorization() = 0;
  // Delivers the notification at once.
  virtual Receiver<Delivery> ask_show(const Notice& notice) = 0;
  // Reports every click on a notification this program delivered with the
  // link it was given. Called once, at start-up.
  virtual void listen(std::function<void(const std::string& link)> on_click) = 0;
};

// The platform's notification centre; `app_name` is how notifications name
// the program where the system shows a sender, `identifier` the program's
// identity on the desktop (on Linux its .desktop file's name). Defined by the
// platform code.
std::shared_ptr<Center> system_center(std::string app_name, std::string identifier);

}  // namespace notices
