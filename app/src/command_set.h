#pragma once

// The bodies of the commands that invoke_handler runs, after their arguments were taken.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "formats/utf.h"

namespace orvane::app {

inline constexpr std::string_view kAppVersion = ORVANE_VERSION;

// Text on its way into JSON: file names and engine texts may hold any bytes.
inline std::string json_text(std::string_view s) { return core::utf::decode_utf8_lossy(s); }

Json repair_file(const std::string& path, const std::optional<std::string>& dest);
Reply repair_folder(const std::string& path, const std::optional<std::string>& dest);

struct ReportRequest {
    std::string kind, email, text;
    std::vector<std::string> files;
};
Reply send_report(const ReportRequest& request);

}  // namespace orvane::app
