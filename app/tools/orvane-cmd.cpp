// Runs the program's commands without a window: one request per line on standard input,
// {"cmd": NAME, "args": {...}}, and one answer per line on standard output,
// {"ok": true, "value": ...} or {"ok": false, "error": TEXT}, through the same dispatcher the
// window uses.

#include <future>
#include <iostream>
#include <string>

#include "commands.h"

namespace {

using orvane::app::Json;
using orvane::app::Reply;

Json answer(const std::string& line) {
    const Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
        return Json{{"ok", false}, {"error", "invalid request: expected {\"cmd\": string, \"args\": object}"}};

    orvane::app::CommandMessage message;
    message.command = request["cmd"].get<std::string>();
    if (request.contains("args")) message.payload = request["args"];
    std::promise<Reply> replied;
    auto reply = replied.get_future();
    message.respond = [&replied](Reply r) { replied.set_value(std::move(r)); };
    const std::string name = message.command;
    if (!orvane::app::invoke_handler(std::move(message)))
        return Json{{"ok", false}, {"error", "Command " + name + " not found"}};
    Reply r = reply.get();
    if (r) return Json{{"ok", true}, {"value", std::move(*r)}};
    return Json{{"ok", false}, {"error", r.error()}};
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::cout << answer(line).dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
    }
    return 0;
}
