// The window's find bar: finds text in the page as the user types, with the
// engine's find controller. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/find_position.h"

namespace shell::gtk {

class FindBar {
 public:
  // Built hidden; the window packs widget() above its web view.
  explicit FindBar(WebKitWebView* view);
  ~FindBar();
  FindBar(const FindBar&) = delete;
  FindBar& operator=(const FindBar&) = delete;

  GtkWidget* widget() const { return bar_; }
  // Shows the bar with the focus in its text (selected, to type over).
  void open();
  // Hides it and gives the focus back to the page, where it was.
  void close();
  // The next or previous match; opens the bar while it has no text to find.
  void next();
  void previous();

 private:
  enum class Move { fresh, next, previous };
  void search();
  void move(Move move);
  void show_status();

  WebKitWebView* view_;
  WebKitFindController* finder_;  // the view's
  GtkWidget* bar_ = nullptr;      // owned by the window once packed
  GtkWidget* entry_ = nullptr;
  GtkWidget* status_ = nullptr;
  FindPosition position_;
  Move pending_ = Move::fresh;
};

}  // namespace shell::gtk
