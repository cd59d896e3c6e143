// The start-up benchmark's yardstick: the least a WebKitGTK program does to show a page. One
// undecorated window of the program's size, a web view with the library's defaults, and a static
// page from a file. Nothing else: no custom scheme, no scripts of ours, no stored data.
//
//   orvane_bare_webview PAGE.html [TITLE]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        g_printerr("usage: %s PAGE.html [TITLE]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argc > 2 ? argv[2] : "bare webview");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 820);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (!uri) return 2;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
