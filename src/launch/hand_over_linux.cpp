#include "launch/hand_over_linux.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "shell/gtk/display_named.h"

namespace launch {
namespace {

// The action the running program's single-instance facility exports for a
// later launch (src/shell/gtk/single_instance.cpp): it carries the token.
constexpr const char* kRaise = "raise";

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

bool has_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The object path under which an application exports its actions: the
// identifier with its dots as slashes and its dashes as underscores.
std::string object_path(const std::string& identifier) {
  std::string path = "/" + identifier;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// The unique name of the process that owns `identifier`, or empty.
std::string owner_of(GDBusConnection* bus, const std::string& identifier) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", identifier.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &raw));
  ErrorPtr error(raw);
  if (!reply) return {};
  const char* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner != nullptr ? owner : "";
}

// A launch that runs keeps its session bus connection for as long as the
// process lives: GLib keeps the shared connection only while someone holds
// it, and the program's own claim and its other users of the bus then find
// it open instead of connecting again.
HandOver keep_for_the_program(BusPtr bus, HandOver decision) {
  static_cast<void>(bus.release());
  return decision;
}

}  // namespace

std::string launch_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (has_value(name)) return std::getenv(name);
  }
  return {};
}

HandOver hand_over(const std::string& identifier, const std::string& token) {
  if (!shell::gtk::display_named() || g_dbus_is_name(identifier.c_str()) == FALSE)
    return HandOver::nobody_running;
  // The process-wide session bus connection: a launch that runs keeps using
  // it, so the GUI's own claim does not connect a second time.
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return HandOver::nobody_running;
  const std::string owner = owner_of(bus.get(), identifier);
  if (owner.empty()) return keep_for_the_program(std::move(bus), HandOver::nobody_running);

  // Sent to the owner's unique name, so that a program that ends meanwhile
  // cannot pass the request on to one that starts after it. The reply comes
  // once the running program has carried the action out.
  const char* sent = g_utf8_validate(token.c_str(), -1, nullptr) != FALSE ? token.c_str() : "";
  GVariantBuilder parameter;
  g_variant_builder_init(&parameter, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&parameter, "v", g_variant_new_string(sent));
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus.get(), owner.c_str(), object_path(identifier).c_str(),
                                               "org.gtk.Actions", "Activate",
                                               g_variant_new("(sava{sv})", kRaise, &parameter, nullptr),
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  ErrorPtr error(raw);
  if (reply) return HandOver::handed_over;
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return keep_for_the_program(std::move(bus), HandOver::no_answer);
  }
  // It ended meanwhile, or is something other than this program: run.
  return keep_for_the_program(std::move(bus), HandOver::nobody_running);
}

}  // namespace launch
