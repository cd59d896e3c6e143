#pragma once

// Native dialogs for the page: the open dialog, the question box, and the page's own alert and
// confirm boxes as native message boxes.

#include "commands.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace orvane::app::shell {

// {"directory": bool, "multiple": bool, "title": text, "defaultPath": text}; answers a path, a
// list of paths when "multiple", or null when cancelled.
void show_open_dialog(GtkWindow* parent, const Json& options, Responder respond);

// {"message": text, "title": text, "kind": "info", "warning" or "error" (its icon; a question
// without), "okLabel": text, "cancelLabel": text}; answers true or false.
void show_question(GtkWindow* parent, const Json& options, Responder respond);

void connect_script_dialogs(WebKitWebView* view);

}  // namespace orvane::app::shell
