/*
 * Tests the reveal and open_external commands, both through the tool and in process. Reveal is run
 * three ways: on a private session bus where a fake file manager logs each call, on a bus with no
 * file manager, and with no bus at all. When no file manager answers, the launch log should read a
 * "1" line followed by the folder that was opened. The open_external tests check which links are
 * refused and that an accepted link reaches the handler unchanged.
 */
#include <gtest/gtest.h>

#include "app_test_support.h"

namespace orvane::app::test {
namespace {

namespace fsys = std::filesystem;

// A session bus of our own that starts nothing on demand, so no real file manager can answer.
fsys::path bus_config(const TempDir& dir) {
    // The config file and the bus socket (listen unix:tmpdir) both live in the test's own TempDir,
    // so each test gets a bus that no other process shares.
    const fsys::path config = dir / "session.conf";
    write_file(config, bytes(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" + dir.path().string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)"));
    return config;
}

// Builds one newline-terminated request line. The tool answers each line with one line of JSON, so
// three requests give three answer lines.
std::string request(const std::string& cmd, const Json& args) { return Json{{"cmd", cmd}, {"args", args}}.dump() + "\n"; }

TEST(Reveal, AsksTheFileManagerOnTheSessionBus) {
    ORVANE_REQUIRE_PATH("/usr/bin/dbus-run-session");
    TempDir dir;
    write_file(dir / "a file.txt", bytes("x"));
    fsys::create_directory(dir / "folder");
    const fsys::path log = dir / "file-manager.log";
    // All three requests go to one tool run, wrapped by dbus-run-session with the fake file
    // manager as the bus's client, which is given the log path.
    const std::string out = run_tool(
        request("reveal", {{"path", (dir / "a file.txt").string()}}) + request("reveal", {{"path", (dir / "folder").string()}}) +
            request("reveal", {{"path", (dir / "missing").string()}}),
        "dbus-run-session --config-file=" + shell_quote(bus_config(dir).string()) + " -- " + ORVANE_FAKE_FILE_MANAGER +
            " " + shell_quote(log.string()));
    // A missing path still answers ok with a null value; existence is not checked before the file
    // manager is asked.
    EXPECT_EQ(out, "{\"ok\":true,\"value\":null}\n{\"ok\":true,\"value\":null}\n{\"ok\":true,\"value\":null}\n");
    // A file is revealed with ShowItems and a directory with ShowFolders, and a missing path falls
    // to ShowItems.
    EXPECT_EQ(text_of(read_file(log)), "ShowItems " + file_uri(dir / "a file.txt") + "\nShowFolders " +
                                           file_uri(dir / "folder") + "\nShowItems " + file_uri(dir / "missing") +
                                           "\n");
    // The file manager answered: nothing else was opened.
    EXPECT_FALSE(fsys::exists(launch_log()));
}

TEST(Reveal, WithoutAFileManagerOpensTheFolder) {
    ORVANE_REQUIRE_PATH("/usr/bin/dbus-run-session");
    TempDir dir;
    write_file(dir / "a file.txt", bytes("x"));
    // Nothing follows "--", so no program owns a file manager name on this bus.
    const std::string out = run_tool(request("reveal", {{"path", (dir / "a file.txt").string()}}),
                                     "dbus-run-session --config-file=" + shell_quote(bus_config(dir).string()) + " --");
    EXPECT_EQ(out, "{\"ok\":true,\"value\":null}\n");
    // The folder that holds the file is opened, not the file itself.
    EXPECT_EQ(wait_for_content(launch_log()), "1\n" + dir.path().string() + "\n");
}

TEST(Reveal, WithoutABusOpensTheFolderInProcess) {
    TempDir dir;
    // A directory given in process is opened as it stands.
    EXPECT_EQ(value_of(call("reveal", Json{{"path", dir.path().string()}})), nullptr);
    EXPECT_EQ(wait_for_content(launch_log()), "1\n" + dir.path().string() + "\n");
}

TEST(OpenExternal, TheLinkReachesTheHandlerWholeAsOneArgument) {
    const std::string link =
        "mailto:supporto@orvane.example?subject=%5BOrvane%5D%20Bug&body=ciao%20$(touch%20/tmp/orvane-pwned)"
        "%20'virgolette'%20\"doppie\"%20`id`;%7C&x=1";
    // Refused schemes come first: had any of them been opened, it would be in the log before the link.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "/etc/passwd", "", "smb://host/share",
                                "mailto", "xmailto:a@b"})
        EXPECT_EQ(value_of(call("open_external", Json{{"url", refused}})), nullptr) << refused;
    EXPECT_EQ(value_of(call("open_external", Json{{"url", link}})), nullptr);
    EXPECT_EQ(wait_for_content(launch_log()), "1\n" + link + "\n");
    // The link carries $(...), quotes, backticks, ';' and '|'; this file's absence shows that no
    // shell ever ran them.
    EXPECT_FALSE(fsys::exists("/tmp/orvane-pwned"));
}

TEST(OpenExternal, WebLinksToo) {
    // The uppercase scheme is still accepted, and the logged link keeps its case and query
    // unchanged.
    EXPECT_EQ(value_of(call("open_external", Json{{"url", "HTTPS://example.org/a?b=1&c=2"}})), nullptr);
    EXPECT_EQ(wait_for_content(launch_log()), "1\nHTTPS://example.org/a?b=1&c=2\n");
}

}  // namespace
}  // namespace orvane::app::test
