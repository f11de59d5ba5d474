#include "shell/gtk/keys.h"

#include "shell/gtk/menu.h"

namespace shell::gtk {
namespace {

// Ctrl+W and Ctrl+Q: a page must never keep the user from closing its
// window or quitting, as in every browser.
bool is_window_key(const GdkEventKey* event) {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return false;
  const guint key = gdk_keyval_to_lower(event->keyval);
  return key == GDK_KEY_w || key == GDK_KEY_q;
}

gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer accelerators) {
  auto* window = GTK_WINDOW(widget);
  if (is_window_key(event) && gtk_window_activate_key(window, event)) return TRUE;
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  if (activate_key_by_position(window, static_cast<GtkAccelGroup*>(accelerators), event)) return TRUE;
  // What GTK's own handler would do last (moving the focus with Tab, say).
  // Its handler must not run after this one: it would offer the key to the
  // web view again, which would send it to the page a second time.
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
}

}  // namespace

void give_keys_to_focus_first(GtkWindow* window, GtkAccelGroup* accelerators) {
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), accelerators);
}

}  // namespace shell::gtk
