/*
 * Tests send_report, which makes a new folder and writes a report text into it. It copies each
 * attachment that is a regular file, answers with the folder's path and opens that folder.
 * ReportRun runs the tool with HOME, XDG_CONFIG_HOME and TMPDIR pointed at private directories.
 * This lets each test choose where the folder lands: the XDG desktop, then HOME/Desktop, then the
 * temporary folder. Other tests go through call and cover unique folder names, blank emails and a
 * folder that cannot be created.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace orvane::app::test {
namespace {

namespace fsys = std::filesystem;

// The files list is sent as given, including paths that are missing, directories, or "/".
Json report_args(const std::string& email, const std::string& text, std::vector<std::string> files) {
    return Json{{"kind", "Bug / Problema"}, {"email", email}, {"text", text}, {"files", files}};
}

// The report uses CRLF line ends throughout, while the message text is inserted unchanged, so its
// own "\n" breaks stay bare. The email line appears exactly as the report should show it.
std::string expected_text(const std::string& email_line, const std::string& text) {
    return "SEGNALAZIONE ORVANE\r\nTipo: Bug / Problema\r\nEmail: " + email_line +
           "\r\nVersione: 0.3.0\r\nSistema: linux\r\n\r\n--- Messaggio ---\r\n" + text + "\r\n";
}

// One send_report through the tool, in an environment of its own.
struct ReportRun {
    TempDir root;
    fsys::path home = root / "home", config = root / "config", tmp = root / "tmp";
    ReportRun() {
        for (const auto& d : {home, config, tmp}) fsys::create_directories(d);
    }
    Json send(const Json& args) {
        // These variable assignments prefix the tool's command line. The launch log sits under
        // root, so each run sees only its own launches.
        const std::string prefix = "HOME=" + shell_quote(home.string()) + " XDG_CONFIG_HOME=" +
                                   shell_quote(config.string()) + " TMPDIR=" + shell_quote(tmp.string()) +
                                   " ORVANE_TEST_LAUNCH_LOG=" + shell_quote((root / "launches").string());
        const std::string out = run_tool(Json{{"cmd", "send_report"}, {"args", args}}.dump() + "\n", prefix);
        // Parsing with exceptions off turns bad output into a discarded value, so the EXPECTs
        // below fail while showing the raw output instead of throwing.
        const Json answer = Json::parse(out, nullptr, false);
        EXPECT_TRUE(answer.is_object()) << out;
        EXPECT_EQ(answer.value("ok", false), true) << out;
        // Falls back to a null Json when there is no value, and folder_of would then fail on
        // get<std::string>.
        return answer.value("value", Json());
    }
};

fsys::path folder_of(const Json& answer) { return fsys::path(answer.get<std::string>()); }

TEST(SendReport, WritesTheReportAndCopiesIntoTheXdgDesktop) {
    ReportRun run;
    fsys::create_directories(run.home / "Scrivania");
    // $HOME inside user-dirs.dirs must be expanded against the HOME given to the tool.
    write_file(run.config / "user-dirs.dirs", bytes("XDG_DESKTOP_DIR=\"$HOME/Scrivania\"\n"));
    TempDir files;
    write_file(files / "a.bin", bytes({0, 1, 2, 0xFF}));
    fsys::create_directories(files / "second");
    write_file(files / "second" / "a.bin", bytes("later one wins"));
    write_file(files / "log.txt", bytes("righe\n"));
    fsys::create_directories(files / "a-folder");

    const std::string text = "Prima riga\nseconda riga\n\nfine";
    // The email's surrounding spaces are kept in the report, because it is not blank.
    const Json answer = run.send(report_args(" io@example.org ", text,
                                             {(files / "a.bin").string(), (files / "log.txt").string(),
                                              (files / "second" / "a.bin").string(), (files / "missing").string(),
                                              (files / "a-folder").string(), "/"}));
    const fsys::path folder = folder_of(answer);
    EXPECT_EQ(folder.parent_path(), run.home / "Scrivania");
    EXPECT_TRUE(folder.filename().string().starts_with("Orvane - Segnalazione ")) << folder;
    EXPECT_EQ(text_of(read_file(folder / "segnalazione.txt")), expected_text(" io@example.org ", text));
    EXPECT_EQ(read_file(folder / "a.bin"), bytes("later one wins"));
    EXPECT_EQ(read_file(folder / "log.txt"), bytes("righe\n"));
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The missing path, the directory and "/" are skipped without failing, so only the two files
    // and the report remain.
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "log.txt", "segnalazione.txt"}));
    // Without a file manager on the bus the folder opens with its default handler, which gets a
    // local file's path rather than its URI.
    EXPECT_EQ(wait_for_content(run.root / "launches"), "1\n" + folder.string() + "\n");
}

TEST(SendReport, HomeDesktopThenTemporaryFolder) {
    ReportRun run;
    // The desktop named in user-dirs.dirs does not exist, so HOME/Desktop is used next.
    write_file(run.config / "user-dirs.dirs", bytes("XDG_DESKTOP_DIR=\"$HOME/Gone\"\n"));
    fsys::create_directories(run.home / "Desktop");
    EXPECT_EQ(folder_of(run.send(report_args("", "x", {}))).parent_path(), run.home / "Desktop");

    fsys::remove_all(run.home / "Desktop");
    // With no desktop at all, the folder goes under TMPDIR.
    const fsys::path folder = folder_of(run.send(report_args("", "x", {})));
    EXPECT_EQ(folder.parent_path(), run.tmp);
    // An empty email becomes "(non fornita)".
    EXPECT_EQ(text_of(read_file(folder / "segnalazione.txt")), expected_text("(non fornita)", "x"));
}

TEST(SendReport, ReportsInOneSecondGetFoldersOfTheirOwn) {
    // Folders for this second and the next few stand already, each with an old attachment.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const fsys::path base = sandbox() / "tmp";
    // Folders are made for 30 seconds starting now, so a new report in this window cannot take the
    // plain name. It gets the "_2" suffix instead of reusing a folder that already exists.
    for (long long s = now; s < now + 30; ++s) {
        fsys::create_directories(base / ("Orvane - Segnalazione " + std::to_string(s)));
        write_file(base / ("Orvane - Segnalazione " + std::to_string(s)) / "old.txt", bytes("old"));
    }
    const fsys::path folder = folder_of(value_of(call("send_report", report_args("", "x", {}))));
    EXPECT_TRUE(folder.filename().string().ends_with("_2")) << folder;
    // The folder is a new one, not an existing folder with old.txt in it.
    EXPECT_FALSE(fsys::exists(folder / "old.txt"));
    EXPECT_TRUE(fsys::exists(folder / "segnalazione.txt"));
    const fsys::path third = folder_of(value_of(call("send_report", report_args("", "y", {}))));
    EXPECT_NE(third, folder);
}

TEST(SendReport, EmailOfWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "(non fornita)"},
        {"   ", "(non fornita)"},
        {"\t\r\n", "(non fornita)"},
        {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80", "(non fornita)"},  // no-break, em and ideographic spaces
        {" a@b.it ", " a@b.it "},
        {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero width space is not white space
    };
    // Blank means only white space, including Unicode spaces; any other content, even if it is
    // invisible, is kept as given.
    for (const auto& [email, line] : cases) {
        const fsys::path folder = folder_of(value_of(call("send_report", report_args(email, "m", {}))));
        EXPECT_EQ(text_of(read_file(folder / "segnalazione.txt")), expected_text(line, "m")) << email;
    }
}

TEST(SendReport, FolderThatCannotBeMade) {
    ReportRun run;
    // TMPDIR points at a regular file, and no desktop exists, so the last fallback cannot create
    // its folder.
    write_file(run.tmp / "blocker", bytes("x"));
    const std::string prefix = "HOME=" + shell_quote(run.home.string()) + " XDG_CONFIG_HOME=" +
                               shell_quote(run.config.string()) + " TMPDIR=" + shell_quote((run.tmp / "blocker").string());
    const std::string out = run_tool(Json{{"cmd", "send_report"}, {"args", report_args("", "x", {})}}.dump() + "\n", prefix);
    // The error joins a fixed Italian prefix with the OS message and its errno, here 17 from
    // creating a path under a file.
    EXPECT_EQ(out, "{\"ok\":false,\"error\":\"Impossibile creare la cartella: File exists (os error 17)\"}\n");
}

}  // namespace
}  // namespace orvane::app::test
