/* The reference for the launch benchmark and the end-to-end harness's
 * self-test: the least a GTK 3 + WebKitGTK 4.1 program can do to show a page.
 * Usage: pellix-bare-window URL [CERT.pem [USER-AGENT]]
 * With a certificate, exactly that certificate is trusted for 127.0.0.1; a
 * user agent, when given, replaces the engine's (the benchmarks try the
 * program's). */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("usage: %s URL [CERT.pem [USER-AGENT]]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (argc > 2) {
    GError* error = NULL;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(argv[2], &error);
    if (cert == NULL) {
      g_printerr("bare_window: %s\n", error->message);
      return 1;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
    g_object_unref(cert);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (argc > 3) webkit_settings_set_user_agent(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), argv[3]);
  gtk_window_set_title(GTK_WINDOW(window), "Bare Window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
