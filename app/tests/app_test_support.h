#pragma once

#include <filesystem>
#include <string>

#include "commands.h"
#include "test_support.h"

namespace orvane::app::test {

using namespace orvane::test;

// Every test process runs in a sandbox made before main: its own HOME, temporary folder and XDG
// folders, no session bus, and one default handler for links and folders that only records its
// arguments (the count, then one per line) into $ORVANE_TEST_LAUNCH_LOG. Nothing a test does
// can open a real program on the machine.
const std::filesystem::path& sandbox();
// Where the recording handler writes during the running test.
std::filesystem::path launch_log();

struct Call {
    bool handled = false;
    bool answered = false;
    Reply reply = Json(nullptr);
};

// Runs one command in-process through invoke_handler and waits (bounded) for its answer, also
// when it comes later from the asynchronous runtime.
Call call(const std::string& command, std::variant<Json, std::vector<std::uint8_t>> payload = Json::object(),
          std::shared_ptr<AppHandle> app = nullptr);

// The value of an answered, resolved call; fails the test otherwise.
Json value_of(const Call& c);
// The text of an answered rejection; fails the test otherwise.
std::string rejection_of(const Call& c);

// Waits (bounded) until the file exists and is not empty, and gives its content.
std::string wait_for_content(const std::filesystem::path& path);

// Runs the command tool with one request per line; gives its standard output.
std::string run_tool(const std::string& requests, const std::string& env_prefix = "");

// Writes `size` bytes of plain ASCII lines; with `damaged`, one byte in the middle is 0xFF.
void write_large_text(const std::filesystem::path& path, std::size_t size, bool damaged = false);

// Starts the command tool with one request per line on its standard input and its output thrown
// away; gives its process id, for the caller to wait for.
int start_tool(const std::string& requests);

// Kills the child outright (SIGKILL) once a temporary copy grows in `dir`, and reaps it. False when
// the child ended before such a temporary was seen.
bool kill_while_writing(int child, const std::filesystem::path& dir);

std::string shell_quote(const std::string& s);

// "file://" and the path, percent-encoded as GLib does.
std::string file_uri(const std::filesystem::path& path);

inline std::string text_of(const Bytes& b) { return orvane::test::text(b); }

}  // namespace orvane::app::test
