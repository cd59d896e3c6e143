#pragma once

// The single entry through which the page reaches the program's own native commands.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater_settings.h"

namespace orvane::app {

using Json = nlohmann::ordered_json;

// A value resolves the page's call; a text rejects it with that text.
using Reply = std::expected<Json, std::string>;
using Responder = std::function<void(Reply)>;

// What the asynchronous commands need of the running application. The window shell implements it;
// headless callers may pass null, and those commands then reject with a text.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
    // Read each time an update command makes its updater; the shell may give its own.
    virtual UpdaterSettings updater_settings() const { return compiled_in_updater_settings(); }
};

struct CommandMessage {
    std::string command;
    // The page always sends a JSON object; the shell can also carry raw bytes.
    std::variant<Json, std::vector<std::uint8_t>> payload = Json::object();
    Responder respond;
    std::shared_ptr<AppHandle> app;
};

// Synchronous commands have answered through the responder when this returns; asynchronous ones
// answer later from their task. False when the name is not a command (the shell then rejects the
// call with "Command {} not found").
bool invoke_handler(CommandMessage message);

// The links that may leave the program for the default handler: mail and web, nothing else.
bool is_allowed_link(std::string_view url);

}  // namespace orvane::app
