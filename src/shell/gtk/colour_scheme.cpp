#include "shell/gtk/colour_scheme.h"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>

#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourScheme = "color-scheme";

struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value != nullptr) g_variant_unref(value);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The portal's value wrapped in as many variants as its version adds (the
// older Read wraps it twice), as a number; 0 (no preference) for anything else.
std::uint32_t portal_number(GVariant* value) {
  Variant held(g_variant_ref(value));
  while (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT))
    held.reset(g_variant_get_variant(held.get()));
  if (!g_variant_is_of_type(held.get(), G_VARIANT_TYPE_UINT32)) return 0;
  return g_variant_get_uint32(held.get());
}

}  // namespace

DesktopColourScheme::DesktopColourScheme() : cancellable_(g_cancellable_new()) {
  // The toolkit's settings are not touched yet: making them loads the theme,
  // which the first window does anyway, and doing it here would hold up the
  // engine's start by that long.
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &DesktopColourScheme::on_bus, this);
}

DesktopColourScheme::~DesktopColourScheme() {
  // Answers still on their way come back cancelled and touch nothing.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

void DesktopColourScheme::on_bus(GObject*, GAsyncResult* result, gpointer self) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) return;  // cancelled, or no session bus: the theme decides, as without a portal
  auto* scheme = static_cast<DesktopColourScheme*>(self);
  scheme->bus_ = bus;
  // Listening first, so that a change made while the value is read is not lost.
  scheme->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kPortal, kSettings, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
      &DesktopColourScheme::on_changed, self, nullptr);
  scheme->read("ReadOne");
}

void DesktopColourScheme::read(const char* method) {
  g_dbus_connection_call(bus_, kPortal, kPortalPath, kSettings, method,
                         g_variant_new("(ss)", kAppearance, kColourScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, &DesktopColourScheme::on_read, this);
}

void DesktopColourScheme::on_read(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* raw_error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw_error);
  ErrorPtr error(raw_error);
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* scheme = static_cast<DesktopColourScheme*>(self);
  if (answer == nullptr) {
    // Portals before ReadOne have only Read. Any other failure (no portal,
    // no such setting) leaves the theme to decide, as it always did.
    if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) scheme->read("Read");
    return;
  }
  Variant held(answer);
  if (scheme->changed_) return;  // a newer value came with SettingChanged
  Variant value(g_variant_get_child_value(answer, 0));
  scheme->apply(colour_scheme_of(portal_number(value.get())));
}

void DesktopColourScheme::on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                     GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* raw_value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &raw_value);
  Variant value(raw_value);
  if (std::strcmp(space, kAppearance) != 0 || std::strcmp(key, kColourScheme) != 0) return;
  auto* scheme = static_cast<DesktopColourScheme*>(self);
  scheme->changed_ = true;
  scheme->apply(colour_scheme_of(portal_number(value.get())));
}

void DesktopColourScheme::apply(ColourScheme scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  if (!theme_prefers_dark_) {
    // Read before the first change of ours, so it is still the theme's own.
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    theme_prefers_dark_ = dark != FALSE;
  }
  // The toolkit redraws the windows' own parts in the chosen style, and the
  // web views tell their pages (prefers-color-scheme) as they follow it.
  g_object_set(settings, "gtk-application-prefer-dark-theme",
               prefers_dark(scheme, *theme_prefers_dark_) ? TRUE : FALSE, nullptr);
}

}  // namespace shell::gtk
