#include "commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "arguments.h"
#include "command_set.h"
#include "formats/utf.h"
#include "fs.h"
#include "platform/desktop.h"
#include "runtime.h"
#include "update.h"

namespace orvane::app {

namespace {

using Handler = void (*)(CommandMessage&);

// Each key is taken only once the ones before it were: later ones are then not looked at.
void cmd_reveal(CommandMessage& m) {
    auto path = Arguments(m).required_path("path");
    if (!path) return m.respond(std::unexpected(path.error()));
    platform::reveal(*path);
    m.respond(Json(nullptr));
}

void cmd_path_kind(CommandMessage& m) {
    auto path = Arguments(m).required_path("path");
    if (!path) return m.respond(std::unexpected(path.error()));
    const auto meta = core::fs::metadata(*path);
    if (!meta) return m.respond(Json("missing"));
    m.respond(Json(meta->type == core::fs::FileType::Directory ? "dir" : "file"));
}

void cmd_open_external(CommandMessage& m) {
    auto url = Arguments(m).required_text("url");
    if (!url) return m.respond(std::unexpected(url.error()));
    if (is_allowed_link(*url)) platform::open_with_default_handler(*url);
    m.respond(Json(nullptr));
}

void cmd_app_version(CommandMessage& m) { m.respond(Json(kAppVersion)); }

// The repairs answer a path's display text, where bytes that are not UTF-8 show as U+FFFD. The
// page needs the path itself to reveal it: each such component is found again among the entries
// of its folder that display the same (the newest, should several).
std::string page_path(const std::string& shown) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    if (shown.find(replacement) == std::string::npos) return shown;
    namespace fs = std::filesystem;
    fs::path raw = shown.starts_with('/') ? fs::path("/") : fs::path();
    std::size_t start = 0;
    while (start <= shown.size()) {
        std::size_t end = std::min(shown.find('/', start), shown.size());
        std::string part = shown.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        fs::path found = part;
        if (part.find(replacement) != std::string::npos) {
            std::error_code ec;
            bool matched = false;
            fs::file_time_type newest{};
            for (const auto& entry : fs::directory_iterator(raw.empty() ? fs::path(".") : raw, ec)) {
                fs::path name = entry.path().filename();
                if (core::utf::decode_utf8_lossy(std::string_view(name.native())) != part) continue;
                std::error_code time_error;
                const auto time = fs::last_write_time(entry.path(), time_error);
                if (!matched || time > newest) {
                    found = name;
                    newest = time;
                    matched = true;
                }
            }
        }
        raw /= found;
    }
    return encode_path(raw.native());
}

// "path" required, then "dest" optional: the two repair commands take the same arguments.
template <class Body>
void with_path_and_dest(CommandMessage& m, Body body) {
    const Arguments args(m);
    auto path = args.required_path("path");
    if (!path) return m.respond(std::unexpected(path.error()));
    auto dest = args.optional_path("dest");
    if (!dest) return m.respond(std::unexpected(dest.error()));
    Reply reply = body(*path, *dest);
    if (reply && reply->is_object()) {
        for (const char* key : {"saved_to", "out_dir"}) {
            auto it = reply->find(key);
            if (it != reply->end() && it->is_string()) *it = page_path(it->get<std::string>());
        }
    }
    m.respond(std::move(reply));
}

void cmd_repair_file(CommandMessage& m) { with_path_and_dest(m, repair_file); }

void cmd_repair_folder(CommandMessage& m) { with_path_and_dest(m, repair_folder); }

void cmd_send_report(CommandMessage& m) {
    const Arguments args(m);
    ReportRequest request;
    for (auto [key, field] : {std::pair{"kind", &request.kind}, {"email", &request.email}, {"text", &request.text}}) {
        auto value = args.required_text(key);
        if (!value) return m.respond(std::unexpected(value.error()));
        *field = std::move(*value);
    }
    auto files = args.path_list("files");
    if (!files) return m.respond(std::unexpected(files.error()));
    request.files = std::move(*files);
    m.respond(send_report(request));
}

// The update commands wait for the network: they run as tasks of their own and answer from there.
template <void (*Body)(CommandMessage&)>
void on_runtime(CommandMessage& m) {
    runtime::spawn([message = std::move(m)]() mutable {
        try {
            Body(message);
        } catch (const std::exception& e) {
            message.respond(std::unexpected(std::string(e.what())));
        }
    });
}

struct Command {
    std::string_view name;
    Handler handler;
};

constexpr std::array kCommands = {
    Command{"reveal", cmd_reveal},
    Command{"path_kind", cmd_path_kind},
    Command{"open_external", cmd_open_external},
    Command{"app_version", cmd_app_version},
    Command{"repair_file", cmd_repair_file},
    Command{"repair_folder", cmd_repair_folder},
    Command{"send_report", cmd_send_report},
    Command{"check_for_update", on_runtime<update::check_for_update>},
    Command{"install_update", on_runtime<update::install_update>},
};

}  // namespace

bool is_allowed_link(std::string_view url) {
    for (std::string_view scheme : {"mailto:", "http:", "https:"}) {
        if (url.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), url.begin(),
                       [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
            return true;
    }
    return false;
}

bool invoke_handler(CommandMessage message) {
    for (const auto& command : kCommands) {
        if (command.name == message.command) {
            if (!message.respond) message.respond = [](Reply) {};
            command.handler(message);
            return true;
        }
    }
    return false;
}

}  // namespace orvane::app
