/*
 * Routes a page call by name to its handler and answers it through the message's responder.
 * invoke_handler scans kCommands for the name. Each synchronous handler reads its arguments with
 * Arguments, stops at the first rejection, does its work and responds once. The update commands
 * are moved into a runtime task that responds later.
 */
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
    // Any failure to read metadata is reported as "missing", not only a path that does not exist.
    if (!meta) return m.respond(Json("missing"));
    m.respond(Json(meta->type == core::fs::FileType::Directory ? "dir" : "file"));
}

void cmd_open_external(CommandMessage& m) {
    auto url = Arguments(m).required_text("url");
    if (!url) return m.respond(std::unexpected(url.error()));
    // A link with another scheme is not opened, and the page gets the same null answer either way.
    if (is_allowed_link(*url)) platform::open_with_default_handler(*url);
    m.respond(Json(nullptr));
}

void cmd_app_version(CommandMessage& m) { m.respond(Json(kAppVersion)); }

// "path" required, then "dest" optional: the two repair commands take the same arguments.
template <class Body>
void with_path_and_dest(CommandMessage& m, Body body) {
    const Arguments args(m);
    auto path = args.required_path("path");
    if (!path) return m.respond(std::unexpected(path.error()));
    auto dest = args.optional_path("dest");
    if (!dest) return m.respond(std::unexpected(dest.error()));
    m.respond(body(*path, *dest));
}

void cmd_repair_file(CommandMessage& m) { with_path_and_dest(m, repair_file); }

void cmd_repair_folder(CommandMessage& m) { with_path_and_dest(m, repair_folder); }

void cmd_send_report(CommandMessage& m) {
    const Arguments args(m);
    ReportRequest request;
    // Keys are read in the order kind, email, text, then files; the first rejection answers, and
    // the keys after it are not looked at.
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
    // The message, with its responder and app handle, is moved into the task, leaving m empty; an
    // exception from the body becomes a rejection carrying its what() text.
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
            // Handlers always call respond, so a message without one gets a responder that
            // discards the answer.
            if (!message.respond) message.respond = [](Reply) {};
            command.handler(message);
            return true;
        }
    }
    return false;
}

}  // namespace orvane::app
