/*
 * Checks that the command-line tool, fed one JSON request per line, answers each one with exactly
 * the line that the in-process dispatcher's result gives once wrapped in the same envelope. It
 * also checks that malformed lines each get one fixed error reply.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace orvane::app::test {
namespace {

namespace fsys = std::filesystem;

// The tool's envelope around an in-process call.
std::string in_process(const Json& request) {
    // Builds the expected reply line. An unknown command, a successful reply and a failed reply
    // map to the three envelope shapes. Absent args default to an empty object, so requests
    // without args still reach the handler.
    const std::string name = request["cmd"].get<std::string>();
    const Call c = call(name, request.contains("args") ? request["args"] : Json::object());
    Json line;
    if (!c.handled)
        line = Json{{"ok", false}, {"error", "Command " + name + " not found"}};
    else if (c.reply)
        line = Json{{"ok", true}, {"value", *c.reply}};
    else
        line = Json{{"ok", false}, {"error", c.reply.error()}};
    return line.dump();
}

TEST(Tool, AnswersAsTheInProcessCalls) {
    TempDir dir;
    fsys::create_directory(dir / "src");
    // Contents that are not plain text, and a file name holding a byte that is not valid UTF-8, so
    // both paths must encode such data the same way.
    write_file(dir / "src" / "u16.txt", bytes({0xFF, 0xFE, 'A', 0}));
    write_file(dir / "src" / "ff", bytes({0xFF, 0xFF, 0xFF}));
    write_file(dir / "src" / "caf\xe9", bytes("nome non UTF-8\n"));
    const std::string src = (dir / "src").string();
    const Json requests[] = {
        {{"cmd", "app_version"}},
        {{"cmd", "App_version"}},
        {{"cmd", "path_kind"}, {"args", {{"path", src}}}},
        {{"cmd", "path_kind"}, {"args", {{"path", nullptr}}}},
        {{"cmd", "repair_file"}, {"args", {{"path", src + "/u16.txt"}, {"dest", (dir / "d").string()}}}},
        {{"cmd", "repair_file"}, {"args", {{"path", src + "/ff"}}}},
        {{"cmd", "repair_file"}, {"args", {{"path", src + "/missing"}}}},
        {{"cmd", "repair_folder"}, {"args", {{"path", src}, {"dest", (dir / "d").string()}}}},
        {{"cmd", "repair_folder"}, {"args", {{"path", src + "/missing"}}}},
        {{"cmd", "send_report"}, {"args", {{"kind", "k"}}}},
        {{"cmd", "install_update"}},  // headless: refused before anything is fetched
    };
    std::string input;
    // All requests go into one input, so the tool handles them in a single run and must reply in
    // request order.
    for (const auto& r : requests) input += r.dump() + "\n";
    const std::string tool = run_tool(input);
    std::istringstream lines(tool);
    std::string line;
    for (const auto& r : requests) {
        ASSERT_TRUE(std::getline(lines, line)) << r.dump();
        EXPECT_EQ(line, in_process(r)) << r.dump();
    }
    // No extra line may follow the last expected reply.
    EXPECT_FALSE(std::getline(lines, line)) << line;
    EXPECT_NE(tool.find("caf\xef\xbf\xbd"), std::string::npos);  // the odd name, made valid
}

TEST(Tool, MalformedLines) {
    // Five input lines give four replies. The three unusable requests each get the same error, the
    // blank line gets none, and the last request still answers with the version.
    EXPECT_EQ(run_tool("not json\n[1]\n{\"cmd\":5}\n\n{\"cmd\":\"app_version\",\"args\":[]}\n"),
              "{\"ok\":false,\"error\":\"invalid request: expected {\\\"cmd\\\": string, \\\"args\\\": object}\"}\n"
              "{\"ok\":false,\"error\":\"invalid request: expected {\\\"cmd\\\": string, \\\"args\\\": object}\"}\n"
              "{\"ok\":false,\"error\":\"invalid request: expected {\\\"cmd\\\": string, \\\"args\\\": object}\"}\n"
              "{\"ok\":true,\"value\":\"0.3.0\"}\n");
}

}  // namespace
}  // namespace orvane::app::test
