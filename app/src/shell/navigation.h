#pragma once

// The view stays on the program's own pages: a navigation or a new window to anything else is
// refused, and mail and web links go to the user's default handler instead.

#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace orvane::app::shell {

// `own` is the origin's prefix, "orvane://app/".
void guard_navigation(WebKitWebView* view, std::string own);

// What happens to a request for `uri`: shown in the view, handed to the default handler, or dropped.
enum class Navigation { stay, hand_over, refuse };
Navigation navigation_for(std::string_view uri, std::string_view own, bool new_window);

}  // namespace orvane::app::shell
