// Printing a window's page. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell::gtk {

// Opens the system's print dialog for `operation`, modal to `parent` alone
// (each window is a window group of its own), and prints what the user
// chooses there: a printer, or a PDF file.
void print_page(GtkWindow* parent, WebKitPrintOperation* operation);

}  // namespace shell::gtk
