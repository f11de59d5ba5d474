/*
 * Builds the find bar of a web view and drives the engine's text search from it. Typing starts a
 * fresh search, while Enter, the arrow buttons and the entry's shortcuts go through move() to step
 * between matches. The engine answers through the finder's signals, so each request first leaves
 * its kind in pending_, by which the answer updates position_ and then the status label. Around
 * this, open() notes which element of the page had the focus, and close() ends the search and
 * gives the focus back.
 */
#include "shell/gtk/find_bar.h"

namespace shell::gtk {
namespace {

// Found text is counted up to this many matches.
constexpr guint kMaxMatches = 1000;
// Passed with a fresh search only: steps to the next or previous match go on with the options of
// that search, so they wrap around the page's ends too.
constexpr guint32 kOptions = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
// The script world the bar keeps its note of the page's focus in, apart
// from the page's own scripts.
constexpr const char* kWorld = "pellix-find";

// Nothing waits for the script, and without a callback its result and errors are dropped. A later
// call sees what an earlier one left on window because both name the same world, and only while
// the page's document stays.
void run_in_page(WebKitWebView* view, const char* script) {
  webkit_web_view_evaluate_javascript(view, script, -1, kWorld, nullptr, nullptr, nullptr, nullptr);
}

GtkWidget* icon_button(const char* icon, const char* tooltip) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(button, tooltip);
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  // A click leaves the keyboard focus in the entry, so Enter and Shift+Enter still work after an
  // arrow button was used.
  gtk_widget_set_focus_on_click(button, FALSE);
  return button;
}

}  // namespace

FindBar::FindBar(WebKitWebView* view) : view_(view), finder_(webkit_web_view_get_find_controller(view)) {
  bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_margin_start(bar_, 6);
  gtk_widget_set_margin_end(bar_, 6);
  gtk_widget_set_margin_top(bar_, 3);
  gtk_widget_set_margin_bottom(bar_, 3);
  entry_ = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Find in page");
  gtk_entry_set_width_chars(GTK_ENTRY(entry_), 28);
  GtkWidget* previous_button = icon_button("go-up-symbolic", "Find Previous (Shift+Enter)");
  GtkWidget* next_button = icon_button("go-down-symbolic", "Find Next (Enter)");
  status_ = gtk_label_new("");
  gtk_widget_set_margin_start(status_, 6);
  GtkWidget* close_button = icon_button("window-close-symbolic", "Close (Escape)");
  gtk_box_pack_start(GTK_BOX(bar_), entry_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bar_), previous_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bar_), next_button, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(bar_), status_, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(bar_), close_button, FALSE, FALSE, 0);
  // The order matters: show_all would skip the bar once the flag below is set. The children stay
  // marked visible, so open() has to show only the bar, and a show_all on the window does not
  // reveal it.
  gtk_widget_show_all(bar_);
  gtk_widget_set_no_show_all(bar_, TRUE);
  gtk_widget_hide(bar_);

  using Self = FindBar;
  // The entry emits this a short while after the last change, not at each keystroke, so quick
  // typing leads to one search.
  g_signal_connect(entry_, "search-changed",
                   G_CALLBACK(+[](GtkSearchEntry*, gpointer self) { static_cast<Self*>(self)->search(); }),
                   this);
  g_signal_connect(entry_, "activate",
                   G_CALLBACK(+[](GtkEntry*, gpointer self) { static_cast<Self*>(self)->next(); }), this);
  g_signal_connect(entry_, "next-match",
                   G_CALLBACK(+[](GtkSearchEntry*, gpointer self) { static_cast<Self*>(self)->next(); }),
                   this);
  g_signal_connect(entry_, "previous-match",
                   G_CALLBACK(+[](GtkSearchEntry*, gpointer self) { static_cast<Self*>(self)->previous(); }),
                   this);
  g_signal_connect(entry_, "stop-search",
                   G_CALLBACK(+[](GtkSearchEntry*, gpointer self) { static_cast<Self*>(self)->close(); }),
                   this);
  // Shift+Enter goes back, as in a browser's find bar.
  g_signal_connect(
      entry_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer self) -> gboolean {
        const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                           event->keyval == GDK_KEY_ISO_Enter;
        // Plain Enter passes on to the entry, whose "activate" calls next(); Shift+Enter ends
        // here, so the entry does not handle it as well.
        if (!enter || (event->state & GDK_SHIFT_MASK) == 0) return FALSE;
        static_cast<Self*>(self)->previous();
        return TRUE;
      }),
      this);
  g_signal_connect(previous_button, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<Self*>(self)->previous(); }),
                   this);
  g_signal_connect(next_button, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<Self*>(self)->next(); }), this);
  g_signal_connect(close_button, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer self) { static_cast<Self*>(self)->close(); }), this);
  g_signal_connect(finder_, "found-text", G_CALLBACK(+[](WebKitFindController*, guint count, gpointer self) {
                     auto* bar = static_cast<Self*>(self);
                     // The engine emits found-text for steps as well as for fresh searches. Only a
                     // fresh one takes over the count; a step moves the position and leaves the
                     // count passed here unused.
                     switch (bar->pending_) {
                       case Move::fresh:
                         bar->position_.found(count);
                         break;
                       case Move::next:
                         bar->position_.next();
                         break;
                       case Move::previous:
                         bar->position_.previous();
                         break;
                     }
                     bar->show_status();
                   }),
                   this);
  g_signal_connect(finder_, "failed-to-find-text", G_CALLBACK(+[](WebKitFindController*, gpointer self) {
                     auto* bar = static_cast<Self*>(self);
                     bar->position_.found(0);
                     bar->show_status();
                   }),
                   this);
}

FindBar::~FindBar() {
  // The finder is the view's and can outlive the bar: a later signal would call the handlers with
  // a dangling pointer.
  g_signal_handlers_disconnect_by_data(finder_, this);
}

void FindBar::open() {
  // Opening a bar that is already open keeps the element noted first and only selects the text
  // again.
  if (!gtk_widget_get_visible(bar_)) {
    // Where the page had its focus (a text field, say), for close().
    run_in_page(view_, "window.pellixFocus = document.activeElement;");
    gtk_widget_show(bar_);
  }
  gtk_widget_grab_focus(entry_);  // selects the text, to type over
}

void FindBar::close() {
  if (!gtk_widget_get_visible(bar_)) return;
  webkit_find_controller_search_finish(finder_);
  position_.clear();
  show_status();
  gtk_widget_hide(bar_);
  // This moves the focus between widgets; the script can only choose the element within the page.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // Finding moved the page's selection to the match, away from the element
  // that had the focus (which may still count as focused): it gets the
  // focus again, and with it its own selection, so typing goes on there.
  run_in_page(view_,
              "(function () { var e = window.pellixFocus; window.pellixFocus = null;"
              " if (!e || !e.isConnected || e === document.body || !e.focus) return;"
              " if (document.activeElement === e && e.blur) e.blur(); e.focus(); })();");
}

void FindBar::next() {
  move(Move::next);
}

void FindBar::previous() {
  move(Move::previous);
}

// With the bar hidden, a call only opens it, even if the entry still holds text; the next call
// acts on that text. While no matches are counted there is nothing to step from, so the text is
// searched afresh.
void FindBar::move(Move move) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry_));
  if (!gtk_widget_get_visible(bar_) || text == nullptr || *text == '\0') {
    open();
    return;
  }
  if (position_.count() == 0) {
    search();
    return;
  }
  // Set before the engine is asked, since the found-text handler reads it when the answer comes.
  pending_ = move;
  if (move == Move::next) {
    webkit_find_controller_search_next(finder_);
  } else {
    webkit_find_controller_search_previous(finder_);
  }
}

void FindBar::search() {
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry_));
  if (text == nullptr || *text == '\0') {
    // No search is started for empty text, so no answer would refresh the label: it is updated
    // here.
    webkit_find_controller_search_finish(finder_);
    position_.clear();
    show_status();
    return;
  }
  // The engine searches on from the page's selection; without one it starts
  // at the top, so the first match it finds is the first of the page.
  webkit_web_view_execute_editing_command(view_, "Unselect");
  // If "ca" had 12 matches and "cat" has 3, the answer must replace the count with 3, not step on
  // among the 12.
  pending_ = Move::fresh;
  webkit_find_controller_search(finder_, text, kOptions, kMaxMatches);
}

// The label does not follow position_ by itself: whatever changes position_ has to call this
// afterwards.
void FindBar::show_status() {
  gtk_label_set_text(GTK_LABEL(status_), position_.status().c_str());
}

}  // namespace shell::gtk
