// Spell checking in the page's editable fields, in the user's languages.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Turns spell checking on for every view of `context`, in the languages of
// the process's locale that have a dictionary installed. With none, it
// stays off: no field is underlined and nothing is reported.
void enable_spelling(WebKitWebContext* context);

// Loading the dictionaries holds the main thread for tens of milliseconds,
// which the first page need not wait for: spelling comes on once a page of
// `context` has loaded (`spelling_page_loaded`) or a few seconds have passed,
// whichever is first.
void enable_spelling_after_first_load(WebKitWebContext* context);
void spelling_page_loaded(WebKitWebContext* context);

#if defined(PELLIX_TEST_HOOKS)
// Test builds started with PELLIX_TEST_CONTEXT_MENU=1: each context menu the
// view opens is written to standard error as one line "context_menu: JSON"
// (its items' actions and labels), once every other handler has shaped it.
void report_context_menus(WebKitWebView* view);
#endif

}  // namespace shell::gtk
