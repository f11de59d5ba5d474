// Scripts for a window's page while the window has no page to run them in:
// the page's engine process ended, or the program's own page stands in for
// a page that failed. Without a page the engine would drop a script, or run
// it in a document that the page coming back then replaces; held, it runs
// in the page that comes back. A click on a notification while the page is
// down ends here, so what the user clicked is not lost.
//
// Only the newest few are kept: a page that stays down for long does not
// gather scripts without end, and what is asked last is what counts.
// Scripts run on a load whose document came and that finished without
// failing, of a page that is not the program's own; a load that failed
// keeps them for the next.
//
// Thread rules: one window's, on its thread (the main thread).
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace shell {

class HeldScripts {
 public:
  static constexpr size_t kKept = 8;

  // The page went (its process ended, or the own page replaced it): scripts
  // wait for the next page from now on.
  void page_gone() { waiting_ = true; }
  bool waiting() const { return waiting_; }

  // Keeps `script` for the page; beyond kKept the oldest goes.
  void hold(std::string script);

  // The load events of the window's main frame. A load counts once its
  // document has committed and as long as nothing failed since; a load
  // replaced before it committed never counts, whenever the engine reports
  // its end. `own_page`: the document is the program's own page, which is
  // not the page the scripts wait for.
  void load_started() { committed_ = Committed::nothing; }
  void load_committed(bool own_page) { committed_ = own_page ? Committed::own_page : Committed::page; }
  void load_failed() { committed_ = Committed::nothing; }
  // A load finished: the scripts to run in it now, in the order they came.
  std::vector<std::string> load_finished();

 private:
  enum class Committed { nothing, own_page, page };
  bool waiting_ = false;
  Committed committed_ = Committed::nothing;
  std::deque<std::string> scripts_;
};

}  // namespace shell
