/*
 * Decides where the web view may go. Addresses under the page's own prefix load in the view; other
 * addresses that is_allowed_link accepts open in the desktop's default handler, and the rest are
 * refused. guard_navigation applies this rule to every navigation and new-window request and makes
 * the view refuse to create any second view.
 */
#include "shell/navigation.h"

#include <webkit2/webkit2.h>

#include "commands.h"
#include "platform/desktop.h"

namespace orvane::app::shell {

Navigation navigation_for(std::string_view uri, std::string_view own, bool new_window) {
    // A link to the page's own address that asks for a new window is refused rather than loaded,
    // since no second view exists to hold it.
    if (uri.starts_with(own)) return new_window ? Navigation::refuse : Navigation::stay;
    return is_allowed_link(uri) ? Navigation::hand_over : Navigation::refuse;
}

void guard_navigation(WebKitWebView* view, std::string own) {
    // The prefix is copied to the heap and freed by the destroy notify when the handler is
    // disconnected.
    auto* prefix = new std::string(std::move(own));
    g_signal_connect_data(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
            // Other decision types, such as responses, return FALSE and keep WebKit's default
            // handling.
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                return FALSE;
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A request without a URI is checked as empty text instead of a null pointer.
            const std::string target = uri ? uri : "";
            switch (navigation_for(target, *static_cast<std::string*>(data), type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
                case Navigation::stay:
                    webkit_policy_decision_use(decision);
                    return TRUE;
                case Navigation::hand_over:
                    // After the address is handed to the desktop, the decision is still ignored,
                    // so the view stays on its page.
                    platform::open_with_default_handler(target);
                    break;
                case Navigation::refuse:
                    break;
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }),
        prefix, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, G_CONNECT_DEFAULT);
    // No second view is ever made, whatever asks for one.
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
}

}  // namespace orvane::app::shell
