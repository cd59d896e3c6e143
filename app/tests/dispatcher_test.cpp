/*
 * Checks the command dispatcher through call, comparing whole rejection texts and values. The
 * cases cover the order in which argument keys are checked and reported, payloads that are raw
 * bytes instead of JSON, command names that only nearly match, a command that ignores its
 * arguments, how path_kind classifies links, pipes and missing paths, and keys the command does
 * not use.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace orvane::app::test {
namespace {

namespace fsys = std::filesystem;

// Rebuilds the dispatcher's rejection format: bad("path", "reveal", "x") gives "invalid args
// `path` for command `reveal`: x".
std::string bad(const std::string& key, const std::string& command, const std::string& detail) {
    return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

TEST(Dispatcher, ArgumentRejections) {
    struct Case {
        std::string command;
        Json args;
        std::string rejection;
    };
    // A send_report argument set that passes every check; report_with and report_without change
    // one key of it, so only that key's problem can be reported.
    const Json ok_report = {{"kind", "Bug"}, {"email", ""}, {"text", "t"}, {"files", Json::array()}};
    auto report_with = [&](const std::string& key, Json v) {
        Json a = ok_report;
        a[key] = std::move(v);
        return a;
    };
    auto report_without = [&](const std::string& key) {
        Json a = ok_report;
        a.erase(key);
        return a;
    };
    const std::string string_of = "invalid type: ";
    // The table fixes the order of checks: keys are tried in a fixed order and only the first
    // failing one is reported. So repair_file with only a wrong dest reports the missing path, an
    // array or null payload reports the first key as missing, and {"kind":"k","files":2} reports
    // email missing before the bad files.
    const Case cases[] = {
        {"reveal", Json::object(), bad("path", "reveal", "command reveal missing required key path")},
        {"reveal", {{"path", nullptr}}, bad("path", "reveal", "invalid type: null, expected a string")},
        {"path_kind", {{"path", 5}}, bad("path", "path_kind", "invalid type: integer `5`, expected a string")},
        {"path_kind", {{"path", -7}}, bad("path", "path_kind", "invalid type: integer `-7`, expected a string")},
        {"path_kind", {{"path", 1.5}}, bad("path", "path_kind", "invalid type: floating point `1.5`, expected a string")},
        {"path_kind", {{"path", true}}, bad("path", "path_kind", "invalid type: boolean `true`, expected a string")},
        {"open_external", {{"url", Json::array()}}, bad("url", "open_external", "invalid type: sequence, expected a string")},
        {"open_external", {{"url", Json::object()}}, bad("url", "open_external", "invalid type: map, expected a string")},
        {"open_external", {{"link", "https://x"}}, bad("url", "open_external", "command open_external missing required key url")},
        {"repair_file", Json::object(), bad("path", "repair_file", "command repair_file missing required key path")},
        {"repair_file", {{"dest", 5}}, bad("path", "repair_file", "command repair_file missing required key path")},
        {"repair_file", Json::array({"/x"}), bad("path", "repair_file", "command repair_file missing required key path")},
        {"repair_file", nullptr, bad("path", "repair_file", "command repair_file missing required key path")},
        {"repair_file", {{"path", "/nonexistent"}, {"dest", 5}}, bad("dest", "repair_file", "invalid type: integer `5`, expected a string")},
        {"repair_file", {{"path", "/nonexistent"}, {"dest", Json::array()}}, bad("dest", "repair_file", "invalid type: sequence, expected a string")},
        {"repair_file", {{"path", "/nonexistent"}, {"dest", Json::object()}}, bad("dest", "repair_file", "invalid type: map, expected a string")},
        {"repair_folder", {{"path", nullptr}}, bad("path", "repair_folder", "invalid type: null, expected a string")},
        {"repair_folder", {{"path", "/nonexistent"}, {"dest", false}}, bad("dest", "repair_folder", "invalid type: boolean `false`, expected a string")},
        {"send_report", Json::object(), bad("kind", "send_report", "command send_report missing required key kind")},
        {"send_report", report_without("email"), bad("email", "send_report", "command send_report missing required key email")},
        {"send_report", report_with("text", nullptr), bad("text", "send_report", "invalid type: null, expected a string")},
        {"send_report", report_without("files"), bad("files", "send_report", "command send_report missing required key files")},
        {"send_report", report_with("files", nullptr), bad("files", "send_report", "invalid type: null, expected a sequence")},
        {"send_report", report_with("files", "a\"b\n"), bad("files", "send_report", "invalid type: string \"a\\\"b\\n\", expected a sequence")},
        {"send_report", report_with("files", Json::object()), bad("files", "send_report", "invalid type: map, expected a sequence")},
        {"send_report", report_with("files", Json::array({"/a", 1})), bad("files", "send_report", "invalid type: integer `1`, expected a string")},
        {"send_report", {{"kind", 1}, {"files", 2}}, bad("kind", "send_report", "invalid type: integer `1`, expected a string")},
        {"send_report", {{"kind", "k"}, {"files", 2}}, bad("email", "send_report", "command send_report missing required key email")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        // Each rejection is compared as the whole text; the trace line names the command and its
        // arguments when one case fails.
        EXPECT_EQ(rejection_of(call(c.command, c.args)), c.rejection);
    }
}

TEST(Dispatcher, BytesPayloadIsRejectedForTheFirstKey) {
    const std::vector<std::uint8_t> raw = {1, 2, 3};
    // A bytes payload is refused by naming the first key the command wants; app_version wants
    // none, so it still answers with the version.
    EXPECT_EQ(rejection_of(call("reveal", raw)),
              bad("path", "reveal", "command reveal expected a value for key path but the IPC call used a bytes payload"));
    EXPECT_EQ(rejection_of(call("send_report", raw)),
              bad("kind", "send_report",
                  "command send_report expected a value for key kind but the IPC call used a bytes payload"));
    EXPECT_EQ(value_of(call("app_version", raw)), "0.3.0");
}

TEST(Dispatcher, NamesAreMatchedExactly) {
    // Case changes, a trailing character or space, a missing character, a plural, a hyphen and the
    // empty name all miss, and an unmatched name is neither handled nor answered.
    for (const char* name : {"Reveal", "reveal_", "revea", "REPAIR_FILE", "repair_files", "app_version ", "", "appversion",
                             "check_for_updates", "path-kind"}) {
        const Call c = call(name, Json{{"path", "/"}});
        EXPECT_FALSE(c.handled) << name;
        EXPECT_FALSE(c.answered) << name;
    }
}

TEST(Dispatcher, AppVersionTakesAnyArguments) {
    // Objects, arrays, null and strings are all accepted, since app_version reads no key.
    for (const Json& args : {Json::object(), Json{{"x", 1}}, Json::array(), Json(nullptr), Json("s")})
        EXPECT_EQ(value_of(call("app_version", args)), "0.3.0");
}

TEST(Dispatcher, PathKind) {
    TempDir dir;
    write_file(dir / "f", bytes("x"));
    fsys::create_directory(dir / "d");
    // Links to a folder, to a file and to a missing entry, plus a named pipe, test how links and
    // special files are classified.
    ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "link-d").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link-f").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "link-gone").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Links are followed, so a dangling link is missing; a pipe counts as a file; a path below a
    // regular file is missing rather than an error.
    const std::pair<std::string, std::string> cases[] = {
        {"d", "dir"},         {"f", "file"},          {"link-d", "dir"}, {"link-f", "file"},
        {"link-gone", "missing"}, {"missing", "missing"}, {"fifo", "file"}, {"f/sub", "missing"},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(value_of(call("path_kind", Json{{"path", (dir / name).string()}})), kind) << name;
    // An empty path gives "missing", not a rejection.
    EXPECT_EQ(value_of(call("path_kind", Json{{"path", ""}})), "missing");
}

TEST(Dispatcher, ExtraKeysAreIgnored) {
    TempDir dir;
    // An unknown key and a dest of the wrong type are both ignored, because path_kind only reads
    // path.
    EXPECT_EQ(value_of(call("path_kind", Json{{"path", dir.path().string()}, {"other", 1}, {"dest", Json::array()}})),
              "dir");
}

}  // namespace
}  // namespace orvane::app::test
