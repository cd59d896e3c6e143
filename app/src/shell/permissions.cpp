/*
 * Holds the compiled-in table of shell operations and checks one page call against it. admit
 * binary-searches the table for the area and operation, then walks that entry's grants; the first
 * grant that names the window and accepts the origin admits the call.
 */
#include "shell/permissions.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvane::app::shell {

namespace {

constexpr std::string_view main_only[] = {"main"};
// Every entry shares this one grant: the window labelled "main", with pages from the compiled-in
// assets only.
constexpr Grant main_local[] = {{main_only, true}};

// What the shell offers and the page uses: its window events, the title bar's window actions and
// drag region, and the two dialogs.
constexpr Permission table[] = {
    {"dialog", "ask", main_local},
    {"dialog", "open", main_local},
    {"event", "listen", main_local},
    {"event", "unlisten", main_local},
    {"window", "close", main_local},
    {"window", "internal_toggle_maximize", main_local},
    {"window", "minimize", main_local},
    {"window", "start_dragging", main_local},
    {"window", "toggle_maximize", main_local},
};

}  // namespace

std::span<const Permission> permission_table() {
    return table;
}

std::expected<void, std::string> admit(std::span<const Permission> permissions, std::string_view area,
                                       std::string_view operation, std::string_view window_label,
                                       bool local_origin) {
    // The search relies on the table being sorted by (area, operation); an entry out of order may
    // be missed and refused.
    auto it = std::lower_bound(permissions.begin(), permissions.end(), std::pair(area, operation),
                               [](const Permission& p, const std::pair<std::string_view, std::string_view>& k) {
                                   return std::pair(p.area, p.operation) < k;
                               });
    // lower_bound stops at the first entry not less than the key, so a miss lands on a neighbour
    // and both fields must be compared.
    if (it == permissions.end() || it->area != area || it->operation != operation) {
        return std::unexpected(fmt::format("{}.{} not allowed: no permission grants it", area, operation));
    }
    bool window_matched = false;
    for (const Grant& grant : it->grants) {
        if (std::find(grant.windows.begin(), grant.windows.end(), window_label) == grant.windows.end()) continue;
        window_matched = true;
        // The window still counts as matched, so the refusal names the origin rather than the
        // window.
        if (grant.local_only && !local_origin) continue;
        return {};
    }
    // An entry with no grants also ends here.
    if (!window_matched) {
        return std::unexpected(fmt::format("{}.{} not allowed on window {}", area, operation, window_label));
    }
    return std::unexpected(fmt::format("{}.{} not allowed for a page that is not the program's own", area, operation));
}

}  // namespace orvane::app::shell
