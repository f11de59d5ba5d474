// The notification centre of a Linux desktop: the freedesktop notification
// service on the session bus, reached through GDBus.
//
// Requests may start on any thread. GDBus answers them in the main context,
// which the GTK main loop runs, and the answer goes through the request's
// channel to the task that waits for it. The service is often started on
// demand by the bus, so the program never checks for it beforehand: a request
// that finds no service (no bus, no owner of the name, nothing to start) is
// dropped, which the waiting task sees as no centre at all.
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "notices/center.h"
#include "notices/freedesktop.h"

namespace notices {
namespace {

namespace fd = freedesktop;

// GDBus's own default; the waiting task gives up long before.
constexpr int kCallTimeoutMs = -1;

// Errors that mean the request never reached a notification service.
bool unreachable(const GError* error) {
  // Raised here rather than by a peer: no bus, a closed connection, no reply in time.
  if (!g_dbus_error_is_remote_error(error)) return true;
  gchar* raw = g_dbus_error_get_remote_error(error);
  const std::string name = raw ? raw : "";
  g_free(raw);
  constexpr std::string_view kBusError = "org.freedesktop.DBus.Error.";
  if (!name.starts_with(kBusError)) return false;
  const std::string_view kind = std::string_view(name).substr(kBusError.size());
  constexpr std::array<std::string_view, 7> kNoService = {
      "ServiceUnknown", "NameHasNoOwner", "NoReply", "Timeout", "TimedOut", "Disconnected", "NoServer"};
  return kind.starts_with("Spawn.") || std::ranges::find(kNoService, kind) != kNoService.end();
}

// The service's own message, without the D-Bus error name GDBus puts before it.
std::string service_message(const GError* error) {
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string message = copy->message ? copy->message : "";
  g_error_free(copy);
  return message;
}

// D-Bus strings are UTF-8 without NUL bytes; the page's JSON can carry a NUL.
bool sendable(const std::string& text) {
  return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

GVariant* notify_parameters(const fd::NotifyArguments& arguments) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const auto& action : arguments.actions) g_variant_builder_add(&actions, "s", action.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (arguments.suppress_sound)
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  if (!arguments.desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(arguments.desktop_entry.c_str()));
  }
  if (arguments.sound_name) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(arguments.sound_name->c_str()));
  }
  return g_variant_new("(susssasa{sv}i)", arguments.app_name.c_str(), arguments.replaces_id,
                       arguments.app_icon.c_str(), arguments.summary.c_str(), arguments.body.c_str(),
                       &actions, &hints, arguments.expire_timeout);
}

using Reply = std::move_only_function<void(GVariant* reply, const GError* error)>;

// One method call on the service, from the bus lookup to the reply.
struct Call {
  std::string method;
  GVariant* parameters = nullptr;  // a strong reference, or none
  const GVariantType* reply_type = nullptr;
  Reply done;

  ~Call() {
    if (parameters) g_variant_unref(parameters);
  }
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  call->done(reply, error);
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
}

void on_bus_for_call(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    call->done(nullptr, error);
    g_error_free(error);
    return;
  }
  Call* pending = call.release();
  g_dbus_connection_call(bus, fd::kService, fd::kPath, fd::kInterface, pending->method.c_str(),
                         pending->parameters, pending->reply_type, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         nullptr, on_reply, pending);
  g_object_unref(bus);
}

void call_service(std::string method, GVariant* parameters, const GVariantType* reply_type, Reply done) {
  auto* call = new Call{std::move(method), parameters ? g_variant_ref_sink(parameters) : nullptr, reply_type,
                        std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus_for_call, call);
}

// The click subscription: alive from the first listen until the centre goes.
struct Listening {
  std::shared_ptr<fd::Deliveries> deliveries;
  std::function<void(const std::string& link)> on_click;
  std::mutex mutex;
  GDBusConnection* bus = nullptr;  // strong reference while subscribed
  guint subscription = 0;
  bool stopped = false;

  void stop() {
    GDBusConnection* subscribed = nullptr;
    guint id = 0;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      subscribed = std::exchange(bus, nullptr);
      id = std::exchange(subscription, 0);
    }
    if (!subscribed) return;
    g_dbus_connection_signal_unsubscribe(subscribed, id);
    g_object_unref(subscribed);
  }
};

void on_service_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer data) {
  auto& listening = *static_cast<std::shared_ptr<Listening>*>(data);
  const std::string_view name = signal ? signal : "";
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (std::string_view(action) != fd::kDefaultAction) return;
    // The service tells every listener about every program's notifications.
    auto link = listening->deliveries->link(id);
    if (link) listening->on_click(*link);
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    listening->deliveries->forget(id);
  }
}

void on_bus_for_listen(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<Listening>> weak(static_cast<std::weak_ptr<Listening>*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;  // no session bus: nothing will ever be clicked
  auto listening = weak->lock();
  if (!listening) {
    g_object_unref(bus);
    return;
  }
  std::lock_guard lock(listening->mutex);
  if (listening->stopped || listening->bus) {
    g_object_unref(bus);
    return;
  }
  listening->bus = bus;
  listening->subscription = g_dbus_connection_signal_subscribe(
      bus, fd::kService, fd::kInterface, nullptr, fd::kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_service_signal, new std::shared_ptr<Listening>(listening),
      [](gpointer held) { delete static_cast<std::shared_ptr<Listening>*>(held); });
}

class FreedesktopCenter final : public Center {
 public:
  FreedesktopCenter(std::string app_name, std::string desktop_entry)
      : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {}
  ~FreedesktopCenter() override {
    if (listening_) listening_->stop();
  }

  Receiver<std::string> ask_status() override {
    auto [sender, receiver] = make_channel<std::string>();
    call_service("GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                 [sender = std::move(sender)](GVariant* reply, const GError*) mutable {
                   // The desktop asks the user nothing: a service that answers
                   // shows notifications. Without an answer the sender goes
                   // unsent and the status reads "default".
                   if (reply) sender.send(kGranted);
                 });
    return receiver;
  }

  Receiver<Signal> ask_authorization() override {
    // There is no prompt to show: the answer is there at once.
    auto [sender, receiver] = make_channel<Signal>();
    sender.send(Signal{});
    return receiver;
  }

  Receiver<Delivery> ask_show(const Notice& notice) override {
    auto [sender, receiver] = make_channel<Delivery>();
    if (!sendable(notice.title) || !sendable(notice.body)) {
      sender.send(base::fail("notice_text_invalid"));
      return receiver;
    }
    auto arguments = fd::notify_arguments(app_name_, desktop_entry_, notice);
    call_service("Notify", notify_parameters(arguments), G_VARIANT_TYPE("(u)"),
                 [sender = std::move(sender), deliveries = deliveries_, link = notice.link](
                     GVariant* reply, const GError* error) mutable {
                   if (reply) {
                     guint32 id = 0;
                     g_variant_get(reply, "(u)", &id);
                     deliveries->remember(id, std::move(link));
                     sender.send(Delivery{});
                   } else if (!unreachable(error)) {
                     sender.send(base::fail(service_message(error)));
                   }
                 });
    return receiver;
  }

  void listen(std::function<void(const std::string& link)> on_click) override {
    {
      std::lock_guard lock(mutex_);
      if (listening_) return;
      listening_ = std::make_shared<Listening>();
      listening_->deliveries = deliveries_;
      listening_->on_click = std::move(on_click);
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus_for_listen, new std::weak_ptr<Listening>(listening_));
  }

 private:
  std::string app_name_;
  std::string desktop_entry_;
  std::shared_ptr<fd::Deliveries> deliveries_ = std::make_shared<fd::Deliveries>();
  std::mutex mutex_;
  std::shared_ptr<Listening> listening_;
};

}  // namespace

std::shared_ptr<Center> system_center(std::string app_name, std::string identifier) {
  return std::make_shared<FreedesktopCenter>(std::move(app_name), std::move(identifier));
}

}  // namespace notices
