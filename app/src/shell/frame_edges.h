#pragma once

// Resize edges of the window's own, for a window without a system frame when no compositor runs:
// GTK then draws no border and offers nothing to take hold of.

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkOverlay GtkOverlay;

namespace orvane::app::shell {

// A few pixels along each border and corner of `overlay` (the window's only child) that start the
// window manager's resize; hidden while the window is maximised or full screen.
void add_resize_edges(GtkWindow* window, GtkOverlay* overlay);

}  // namespace orvane::app::shell
