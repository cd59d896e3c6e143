/*
 * Shows GTK file-chooser and message dialogs for the page's requests and answers each one through
 * its Responder once the user closes the dialog. It also turns the web view's alert and confirm
 * boxes into native message boxes. Options arrive as JSON, and a key that is missing or has the
 * wrong type falls back to a default. Each dialog is modal and the call returns at once. State
 * held on the heap carries the responder to the response handler, which answers, frees that state
 * and disposes of the dialog.
 */
#include "shell/dialogs.h"

#include "arguments.h"

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace orvane::app::shell {

namespace {

// Non-object options, a missing key or a non-string value all give the fallback; for example,
// {"title": 5} gives the default title.
std::string text_option(const Json& options, const char* key, std::string fallback) {
    if (options.is_object() && options.contains(key) && options[key].is_string()) return options[key].get<std::string>();
    return fallback;
}

// Only a JSON true counts; the text "true" or the number 1 reads as false.
bool flag_option(const Json& options, const char* key) {
    return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
}

}  // namespace

void show_open_dialog(GtkWindow* parent, const Json& options, Responder respond) {
    bool directory = flag_option(options, "directory");
    bool multiple = flag_option(options, "multiple");
    std::string title = text_option(options, "title", directory ? "Scegli una cartella" : "Scegli un file");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    std::string start = text_option(options, "defaultPath", "");
    // The start folder goes through decode_path first; an empty or absent defaultPath leaves GTK's
    // own start folder.
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), decode_path(start).c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);

    struct State {
        Responder respond;
        bool multiple;
    };
    // The state must outlive this function, since the answer comes later from the response signal;
    // the handler deletes it.
    auto* state = new State{std::move(respond), multiple};
    // The unary plus turns the captureless lambda into a plain function pointer that G_CALLBACK
    // can take.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         auto* st = static_cast<State*>(data);
                         Json answer;
                         // Any other response, such as cancel or closing the dialog, leaves answer
                         // as a null Json.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             Json list = Json::array();
                             for (GSList* f = files; f; f = f->next) {
                                 list.push_back(encode_path(static_cast<const char*>(f->data)));
                             }
                             g_slist_free_full(files, g_free);
                             // With multiple set, the answer is the whole list even for one path;
                             // otherwise it is the first path, or null if the list came back
                             // empty.
                             if (st->multiple)
                                 answer = list;
                             else if (!list.empty())
                                 answer = list.front();
                         }
                         st->respond(answer);
                         delete st;
                         // The native dialog is not a widget, so the reference from
                         // gtk_file_chooser_native_new is dropped here, after the answer is sent.
                         g_object_unref(d);
                     }),
                     state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_question(GtkWindow* parent, const Json& options, Responder respond) {
    std::string message = text_option(options, "message", "");
    std::string title = text_option(options, "title", "Orvane");
    std::string kind = text_option(options, "kind", "");
    // Any other kind, including none, gives the question icon.
    GtkMessageType type = kind == "info"      ? GTK_MESSAGE_INFO
                          : kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error"   ? GTK_MESSAGE_ERROR
                                              : GTK_MESSAGE_QUESTION;
    // The "%s" format keeps any percent signs in the message from being read as format directives.
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    std::string no = text_option(options, "cancelLabel", "No");
    std::string yes = text_option(options, "okLabel", "S\u00ec");
    // Yes is made the default response, so pressing Enter answers true.
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), no.c_str(), GTK_RESPONSE_NO, yes.c_str(), GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    auto* state = new Responder(std::move(respond));
    // Only the yes button answers true; no, Escape or closing the window all answer false.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* r = static_cast<Responder*>(data);
                         (*r)(Json(response == GTK_RESPONSE_YES));
                         delete r;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     state);
    gtk_widget_show_all(dialog);
}

void connect_script_dialogs(WebKitWebView* view) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView* v, WebKitScriptDialog* script, gpointer) -> gboolean {
                         WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
                         // Prompt and before-unload dialogs return FALSE and are left to WebKit's
                         // own handling.
                         if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
                         GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
                         // The toplevel may not be a window when the view is not yet placed in
                         // one, and the box then opens without a parent.
                         GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
                         bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
                         GtkWidget* dialog = gtk_message_dialog_new(
                             parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                             webkit_script_dialog_get_message(script));
                         gtk_window_set_title(GTK_WINDOW(dialog), "Orvane");
                         // The extra reference keeps the script dialog alive after this handler
                         // returns, until the response handler closes and releases it.
                         webkit_script_dialog_ref(script);
                         g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                                              auto* s = static_cast<WebKitScriptDialog*>(data);
                                              // Only OK confirms; Cancel or closing the box sets
                                              // the answer to false.
                                              if (webkit_script_dialog_get_dialog_type(s) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                                                  webkit_script_dialog_confirm_set_confirmed(s, response == GTK_RESPONSE_OK);
                                              // Closing the script dialog ends the page script's
                                              // wait for its answer.
                                              webkit_script_dialog_close(s);
                                              webkit_script_dialog_unref(s);
                                              gtk_widget_destroy(GTK_WIDGET(d));
                                          }),
                                          script);
                         gtk_widget_show_all(dialog);
                         // TRUE tells WebKit the dialog is handled here, so it shows none of its
                         // own.
                         return TRUE;
                     }),
                     nullptr);
}

}  // namespace orvane::app::shell
