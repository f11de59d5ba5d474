#include "shell/gtk/single_instance.h"

#include <utility>

#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

// The action a later launch activates on the running process: it carries the
// launch's activation token, which plain activation has no room for.
constexpr const char* kRaise = "raise";

}  // namespace

SingleInstance::~SingleInstance() {
  if (application_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(application_, this);
  g_object_unref(application_);
}

base::Result<bool> SingleInstance::claim(const std::string& identifier, const std::string& token,
                                         Activate on_activate) {
  if (application_ != nullptr) return base::fail("single_instance_claimed");
  if (!g_application_id_is_valid(identifier.c_str())) return base::fail("single_instance_identifier_invalid");
  on_activate_ = std::move(on_activate);
  application_ = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application_, "activate", G_CALLBACK(&SingleInstance::on_activate_signal), this);
  GSimpleAction* raise = g_simple_action_new(kRaise, G_VARIANT_TYPE_STRING);
  g_signal_connect(raise, "activate", G_CALLBACK(&SingleInstance::on_raise), this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(raise));
  g_object_unref(raise);

  GError* raw_error = nullptr;
  const bool registered = g_application_register(application_, nullptr, &raw_error) != FALSE;
  ErrorPtr error(raw_error);
  // Without a session bus GApplication registers as a plain local
  // application; a failure here is some other bus trouble. Either way the
  // launch carries on as an ordinary start.
  if (!registered) return true;

  if (!g_application_get_is_remote(application_)) {
    // We never call g_application_run, so nothing would quit on an idle
    // count; the hold says so explicitly and keeps it that way.
    g_application_hold(application_);
    return true;
  }

  // Another process holds the name: ask it to come forward with this
  // launch's token, so the desktop lets it take the focus, and make sure the
  // request has left before this process exits. A running program that
  // knows no such action is simply activated.
  if (g_action_group_has_action(G_ACTION_GROUP(application_), kRaise)) {
    const char* sent = g_utf8_validate(token.c_str(), -1, nullptr) != FALSE ? token.c_str() : "";
    g_action_group_activate_action(G_ACTION_GROUP(application_), kRaise, g_variant_new_string(sent));
  } else {
    g_application_activate(application_);
  }
  if (GDBusConnection* bus = g_application_get_dbus_connection(application_); bus != nullptr) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  return false;
}

void SingleInstance::flush() {
  if (application_ == nullptr) return;
  if (GDBusConnection* bus = g_application_get_dbus_connection(application_); bus != nullptr) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
}

void SingleInstance::on_activate_signal(GApplication*, gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  if (instance->on_activate_) instance->on_activate_({});
}

void SingleInstance::on_raise(GSimpleAction*, GVariant* token, gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  const char* text = token != nullptr ? g_variant_get_string(token, nullptr) : "";
  if (instance->on_activate_) instance->on_activate_(text != nullptr ? text : "");
}

}  // namespace shell::gtk
