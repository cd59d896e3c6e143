#pragma once

// Which shell operations the page may call, resolved at build time. The program's own commands
// are not in here: the page may call every one of them.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orvane::app::shell {

struct Grant {
    std::span<const std::string_view> windows;  // window labels the grant applies to
    bool local_only = true;                     // only pages served from the compiled-in assets
};

struct Permission {
    std::string_view area;  // "event", "window", "dialog"
    std::string_view operation;
    std::span<const Grant> grants;
};

// Sorted by area, then operation.
std::span<const Permission> permission_table();

// Admits a call of `area`.`operation` from the window labelled `window_label` whose page is
// served from the program's own assets when `local_origin`; otherwise the refusal text.
std::expected<void, std::string> admit(std::span<const Permission> table, std::string_view area,
                                       std::string_view operation, std::string_view window_label,
                                       bool local_origin);

}  // namespace orvane::app::shell
