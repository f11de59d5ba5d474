#include "shell/gtk/print.h"

#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

// Test builds only: PELLIX_TEST_PRINT_TO=FILE answers the print dialog as a
// user choosing "Print to File" with FILE as a PDF would, so the end-to-end
// tests print for real without driving the dialog's widgets.
const char* test_print_file() {
#if defined(PELLIX_TEST_HOOKS)
  const char* file = g_getenv("PELLIX_TEST_PRINT_TO");
  if (file != nullptr && *file != '\0') return file;
#endif
  return nullptr;
}

void print_to_file(WebKitPrintOperation* operation, const char* file) {
  Ref<GtkPrintSettings> settings(gtk_print_settings_new());
  // The name GTK's print-to-file printer goes by.
  gtk_print_settings_set_printer(settings.get(), "Print to File");
  Text uri(g_filename_to_uri(file, nullptr, nullptr));
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  webkit_print_operation_set_print_settings(operation, settings.get());
  webkit_print_operation_print(operation);
}

}  // namespace

void print_page(GtkWindow* parent, WebKitPrintOperation* operation) {
  if (const char* file = test_print_file()) {
    print_to_file(operation, file);
    return;
  }
  webkit_print_operation_run_dialog(operation, parent);
}

}  // namespace shell::gtk
