/* bench-startup-reference URL: the floor WebKit sets for a window showing a page. A GTK
 * window with one WebKitGTK view on URL and nothing else: no model, no probe, no screens. */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

static void closed(GtkWindow* window, gpointer loop) {
    (void)window;
    g_main_loop_quit(loop);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        g_printerr("usage: bench-startup-reference URL\n");
        return 2;
    }
    gtk_init();
    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    g_signal_connect(window, "destroy", G_CALLBACK(closed), loop);
    gtk_window_present(GTK_WINDOW(window));
    g_main_loop_run(loop);
    return 0;
}
