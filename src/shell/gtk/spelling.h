// Spell checking in the page's editable fields, in the user's languages.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Turns spell checking on for every view of `context`, in the languages of
// the process's locale that have a dictionary installed. With none, it
// stays off: no field is underlined and nothing is reported.
void enable_spelling(WebKitWebContext* context);

#if defined(PELLIX_TEST_HOOKS)
// Test builds started with PELLIX_TEST_CONTEXT_MENU=1: each context menu the
// view opens is written to standard error as one line "context_menu: JSON"
// (its items' actions and labels), once every other handler has shaped it.
void report_context_menus(WebKitWebView* view);
#endif

}  // namespace shell::gtk
