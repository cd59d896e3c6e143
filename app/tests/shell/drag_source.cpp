// A small window from which a file can be dragged, as from a file manager: it offers the file's
// URI as text/uri-list. Used by the window tests to drop a file on the program. It prints
// "pointer-in" when the pointer comes over it and "drag-begin" once a drag has begun.
//
//   orvane_drag_source <path>

#include <cstdio>
#include <string>

#include <gtk/gtk.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    gtk_init(&argc, &argv);
    static std::string uri;
    gchar* u = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (!u) return 2;
    uri = u;
    g_free(u);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    auto give_uri = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        gchar* uris[] = {uri.data(), nullptr};
        gtk_selection_data_set_uris(data, uris);
    };
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), nullptr);
    gtk_widget_add_events(box, GDK_ENTER_NOTIFY_MASK);
    g_signal_connect(box, "enter-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         std::puts("pointer-in");
                         std::fflush(stdout);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                         std::puts("drag-begin");
                         std::fflush(stdout);
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
