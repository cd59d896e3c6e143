/*
 * Lays eight input-only event boxes over the window's content in a GtkOverlay, one for each side
 * and corner, each placed by its alignment. A single left press on one starts the window manager's
 * resize drag toward that edge. Entering a box sets the toplevel's cursor to the matching resize
 * cursor, and leaving clears it. A window-state handler hides all eight while the window is
 * maximised or full screen and shows them otherwise, using a heap array of the boxes that is freed
 * when the handler is disconnected.
 */
#include "shell/frame_edges.h"

#include <array>

#include <gtk/gtk.h>

namespace orvane::app::shell {

namespace {

constexpr int kBorder = 4;   // along a side
constexpr int kCorner = 12;  // each arm of a corner

// The two alignments both place the box and set its shape: FILL on one axis makes a side strip,
// and no FILL at all makes a corner square.
struct Edge {
    GdkWindowEdge edge;
    GtkAlign halign;
    GtkAlign valign;
    const char* cursor;
};

// Pointers into this array are passed as signal data, so its entries must live as long as the
// handlers do; static storage gives them that.
constexpr std::array kEdges = {
    Edge{GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, "n-resize"},
    Edge{GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, "s-resize"},
    Edge{GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, "w-resize"},
    Edge{GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, "e-resize"},
    // Corners last: the overlay stacks them above the sides.
    Edge{GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, "nw-resize"},
    Edge{GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, "ne-resize"},
    Edge{GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, "sw-resize"},
    Edge{GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, "se-resize"},
};

GdkWindow* toplevel_window(GtkWidget* widget) { return gtk_widget_get_window(gtk_widget_get_toplevel(widget)); }

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    const auto* edge = static_cast<const Edge*>(data);
    // A double or triple click arrives as its own event type, so only a single left press starts a
    // drag; anything else passes through.
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    // Root coordinates give the window manager the pointer's position on the screen rather than
    // inside the small box.
    gtk_window_begin_resize_drag(GTK_WINDOW(top), edge->edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    // TRUE keeps the press from reaching the content beneath.
    return TRUE;
}

// The edge's own input window has no cursor of its own and shows its parent's, the toplevel's.
gboolean on_enter(GtkWidget* widget, GdkEventCrossing*, gpointer data) {
    const auto* edge = static_cast<const Edge*>(data);
    GdkWindow* top = toplevel_window(widget);
    if (!top) return FALSE;
    // A name the cursor theme lacks gives null, which resets the toplevel to its default cursor.
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(top), edge->cursor);
    gdk_window_set_cursor(top, cursor);
    if (cursor) g_object_unref(cursor);
    return FALSE;
}

gboolean on_leave(GtkWidget* widget, GdkEventCrossing*, gpointer) {
    if (GdkWindow* top = toplevel_window(widget)) gdk_window_set_cursor(top, nullptr);
    return FALSE;
}

}  // namespace

void add_resize_edges(GtkWindow* window, GtkOverlay* overlay) {
    auto* boxes = new std::array<GtkWidget*, kEdges.size()>();
    for (std::size_t i = 0; i < kEdges.size(); ++i) {
        const Edge& edge = kEdges[i];
        GtkWidget* box = gtk_event_box_new();
        // Without a visible window the box draws nothing and takes input through an input-only
        // window, so the content beneath stays visible.
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
        gtk_event_box_set_above_child(GTK_EVENT_BOX(box), TRUE);
        gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
        const bool corner = edge.halign != GTK_ALIGN_FILL && edge.valign != GTK_ALIGN_FILL;
        // A side gets -1 along its length, stretched by FILL, and kBorder across it; a corner gets
        // kCorner both ways. For example, north is -1 by 4 and north-west is 12 by 12.
        gtk_widget_set_size_request(box, edge.halign == GTK_ALIGN_FILL ? -1 : corner ? kCorner : kBorder,
                                    edge.valign == GTK_ALIGN_FILL ? -1 : corner ? kCorner : kBorder);
        gtk_widget_set_halign(box, edge.halign);
        gtk_widget_set_valign(box, edge.valign);
        // The const_cast only fits the gpointer parameter; the handlers read the data back through
        // a const Edge pointer.
        g_signal_connect(box, "button-press-event", G_CALLBACK(on_press), const_cast<Edge*>(&edge));
        g_signal_connect(box, "enter-notify-event", G_CALLBACK(on_enter), const_cast<Edge*>(&edge));
        // Leaving needs no edge data, because it clears the cursor whichever edge was left.
        g_signal_connect(box, "leave-notify-event", G_CALLBACK(on_leave), nullptr);
        gtk_overlay_add_overlay(overlay, box);
        gtk_widget_show(box);
        (*boxes)[i] = box;
    }
    // The destroy notify deletes the array when this handler is disconnected, at the latest when
    // the window is destroyed.
    g_signal_connect_data(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                              // Each state event is checked afresh, so leaving the maximised or
                              // full-screen state shows the edges again.
                              const bool filled = event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
                              for (GtkWidget* box : *static_cast<std::array<GtkWidget*, kEdges.size()>*>(data))
                                  gtk_widget_set_visible(box, !filled);
                              // FALSE lets the window's own handling of the state change go on.
                              return FALSE;
                          }),
                          boxes, [](gpointer data, GClosure*) { delete static_cast<std::array<GtkWidget*, kEdges.size()>*>(data); },
                          G_CONNECT_DEFAULT);
}

}  // namespace orvane::app::shell
