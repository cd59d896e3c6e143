/*
 * Saves a user's report as a folder of files and shows it. send_report makes a uniquely named
 * folder on the desktop or in the temporary folder and writes the text built by report_text into
 * it. It then copies the attached files beside that text, reveals the folder and answers with its
 * displayed path. Write and copy failures are ignored; only failing to make the folder fails the
 * command.
 */
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "command_set.h"
#include "fs.h"
#include "paths.h"
#include "platform/desktop.h"

namespace orvane::app {

namespace {

namespace fs = core::fs;
namespace paths = core::paths;

// Formatted at run time with the seconds since 1970.
constexpr std::string_view kFolderName = "Orvane - Segnalazione {}";
constexpr std::string_view kFolderFailed = "Impossibile creare la cartella: {}";
constexpr std::string_view kReportFile = "segnalazione.txt";
constexpr std::string_view kNoEmail = "(non fornita)";

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether UTF-8 text holds nothing but white space; an ill-formed byte counts as something.
bool only_white_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length, and each continuation byte adds its low six
        // bits. "\xC2\xA0" gives len 2 and c = 0x02 << 6 | 0x20 = 0xA0, a no-break space.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // A stray continuation byte, or a sequence cut off by the end of the text, makes the text
        // count as not blank.
        if (len == 0 || i + len > s.size()) return false;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (!is_white_space(c)) return false;
        i += len;
    }
    return true;
}

std::string report_text(const ReportRequest& r) {
    // An empty email also counts as all white space and prints the placeholder.
    const std::string_view email = only_white_space(r.email) ? kNoEmail : std::string_view(r.email);
    return fmt::format(
        "SEGNALAZIONE ORVANE\r\n"
        "Tipo: {}\r\n"
        "Email: {}\r\n"
        "Versione: {}\r\n"
        "Sistema: {}\r\n"
        "\r\n"
        "--- Messaggio ---\r\n"
        "{}\r\n",
        r.kind, email, kAppVersion, platform::kOsName, r.text);
}

std::uint64_t seconds_since_1970() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of a wrapped value.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// A folder of its own: two reports in one second must not share one and mix their attachments.
std::expected<std::filesystem::path, fs::OsError> make_report_folder(const std::filesystem::path& base) {
    if (auto made = fs::create_dir_all(base); !made) return std::unexpected(made.error());
    const std::string name = fmt::format(fmt::runtime(kFolderName), seconds_since_1970());
    std::filesystem::path folder = paths::join(base, name);
    // When the base name is taken, the next tries are "<name>_2", "<name>_3" and so on; any error
    // other than an existing folder stops the loop at once.
    for (std::int32_t counter = 1;; ++counter) {
        auto made = fs::create_dir(folder);
        if (made) return folder;
        if (made.error().code != EEXIST || counter == std::numeric_limits<std::int32_t>::max())
            return std::unexpected(made.error());
        folder = paths::join(base, fmt::format("{}_{}", name, counter + 1));
    }
}

}  // namespace

Reply send_report(const ReportRequest& request) {
    const auto folder = make_report_folder(platform::desktop_or_temp_folder());
    if (!folder) return std::unexpected(fmt::format(fmt::runtime(kFolderFailed), folder.error().text()));

    const std::string text = report_text(request);
    (void)fs::write_file(paths::join(*folder, kReportFile),
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Later files of one name replace earlier ones; a file is never copied onto itself.
    for (const auto& file : request.files)
        if (auto name = paths::last_component(file)) (void)fs::copy_file(file, paths::join(*folder, *name));

    platform::reveal(*folder);
    return Json(paths::display(*folder));
}

}  // namespace orvane::app
