/*
 * Builds an isolated environment for the whole test process before main, then gives tests helpers
 * to run commands and inspect what they did. A function-local static Sandbox makes a temporary
 * root with home, temporary, XDG data and config folders and a recording script registered as the
 * default handler for mailto, http and https links and for folders, then points the environment
 * variables there. A gtest listener switches the recorder's log file at each test start. call runs
 * one command through invoke_handler and waits for its first answer; value_of and rejection_of
 * check that answer. The remaining helpers run or spawn the command tool, kill it mid-write, and
 * build URIs and shell-quoted strings.
 */
#include "app_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <thread>

#include <gtest/gtest.h>

namespace orvane::app::test {

namespace fsys = std::filesystem;

namespace {

struct Sandbox {
    fsys::path root;
    Sandbox() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a mutable buffer;
        // aborting is the only way out because no test may run against the real home.
        std::string templ = (fsys::temp_directory_path() / "orvane-app-test-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        root = templ;
        for (const char* d : {"home", "tmp", "data/applications", "config", "empty"}) fsys::create_directories(root / d);

        const fsys::path recorder = root / "record";
        // The script appends the argument count and then each argument on its own line, and reads
        // the log path from the environment each time it runs, so changing the variable per test
        // redirects it without rewriting the script.
        orvane::test::write_file(recorder, orvane::test::bytes("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$ORVANE_TEST_LAUNCH_LOG\"\n"));
        fsys::permissions(recorder, fsys::perms::owner_all);
        // The %u field code makes the handler receive one URI per launch, which is what the
        // recorder logs.
        orvane::test::write_file(root / "data/applications/orvane-test-handler.desktop",
                                 orvane::test::bytes("[Desktop Entry]\nType=Application\nName=Recorder\nExec=" +
                                                     recorder.string() +
                                                     " %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/"
                                                     "http;x-scheme-handler/https;inode/directory;\n"));
        // The same associations are written under the config folder and beside the desktop entry
        // in the data folder.
        const std::string mimeapps =
            "[Default Applications]\n"
            "x-scheme-handler/mailto=orvane-test-handler.desktop\n"
            "x-scheme-handler/http=orvane-test-handler.desktop\n"
            "x-scheme-handler/https=orvane-test-handler.desktop\n"
            "inode/directory=orvane-test-handler.desktop\n";
        // Also beside the entry, for runs that bring an XDG_CONFIG_HOME of their own.
        orvane::test::write_file(root / "config/mimeapps.list", orvane::test::bytes(mimeapps));
        orvane::test::write_file(root / "data/applications/mimeapps.list", orvane::test::bytes(mimeapps));

        setenv("HOME", (root / "home").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        // The system-wide data and config search lists point at an always-empty folder, so no
        // installed entry or association can be picked instead of the recorder.
        setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root / "empty").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root / "tmp").c_str(), 1);
        // The bus address names a socket that is never created, so any attempt to reach a session
        // bus fails rather than reaching a real desktop.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
        setenv("ORVANE_TEST_LAUNCH_LOG", (root / "launches").c_str(), 1);
        // Without a display variable, no graphical program can open a window.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_CURRENT_DESKTOP");
    }
    ~Sandbox() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during static destruction
        // at exit.
        fsys::remove_all(root, ec);
    }
};

// A function-local static is built once, on first use, and torn down at exit, so every helper
// shares one root.
Sandbox& the_sandbox() {
    static Sandbox s;
    return s;
}

// Each test gets a launch log of its own, also when one process runs them all.
struct LaunchLogPerTest : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        // For a test PathKind in suite Dispatcher this is root/launches-Dispatcher.PathKind; the
        // file is not created here, only by the recorder's first append.
        const fsys::path log =
            the_sandbox().root / (std::string("launches-") + info.test_suite_name() + "." + info.name());
        setenv("ORVANE_TEST_LAUNCH_LOG", log.c_str(), 1);
    }
};

bool prepare() {
    the_sandbox();
    ::testing::UnitTest::GetInstance()->listeners().Append(new LaunchLogPerTest);
    return true;
}

// Before main, so that no library has looked at the environment yet.
[[maybe_unused]] const bool kSandboxReady = prepare();

}  // namespace

const fsys::path& sandbox() { return the_sandbox().root; }

fsys::path launch_log() { return std::getenv("ORVANE_TEST_LAUNCH_LOG"); }

Call call(const std::string& command, std::variant<Json, std::vector<std::uint8_t>> payload,
          std::shared_ptr<AppHandle> app) {
    // Asynchronous commands answer from a worker thread after invoke_handler has returned.
    struct Answers {
        // The state sits behind a shared_ptr held by the responder too, so an answer arriving
        // after call has returned still writes to live memory.
        std::mutex mutex;
        std::condition_variable arrived;
        int count = 0;
        Reply first = Json(nullptr);
    };
    auto answers = std::make_shared<Answers>();
    CommandMessage m;
    m.command = command;
    m.payload = std::move(payload);
    m.app = std::move(app);
    m.respond = [answers](Reply r) {
        std::lock_guard lock(answers->mutex);
        // Every answer is counted but only the first is kept, so a second answer shows up as count
        // 2 in the check below.
        if (answers->count++ == 0) answers->first = std::move(r);
        answers->arrived.notify_all();
    };
    Call c;
    c.handled = invoke_handler(std::move(m));
    std::unique_lock lock(answers->mutex);
    // The wait happens only for handled commands and ends after two minutes; the predicate guards
    // against spurious wakeups, and a timeout leaves count at 0 so answered is false.
    if (c.handled) answers->arrived.wait_for(lock, std::chrono::minutes(2), [&] { return answers->count > 0; });
    // Answering more than once fails the test, whatever the first answer was.
    EXPECT_LE(answers->count, 1) << "answered twice";
    c.answered = answers->count > 0;
    c.reply = answers->first;
    return c;
}

Json value_of(const Call& c) {
    EXPECT_TRUE(c.handled);
    EXPECT_TRUE(c.answered);
    EXPECT_TRUE(c.reply.has_value()) << (c.reply ? "" : c.reply.error());
    // When the call was rejected the sentinel string makes the caller's comparison fail instead of
    // throwing from value().
    return c.reply.value_or(Json("<rejected>"));
}

std::string rejection_of(const Call& c) {
    EXPECT_TRUE(c.handled);
    EXPECT_TRUE(c.answered);
    EXPECT_FALSE(c.reply.has_value()) << (c.reply ? c.reply->dump() : "");
    // The "<resolved>" sentinel likewise keeps comparisons with an expected rejection text failing
    // when the call succeeded.
    return c.reply ? "<resolved>" : c.reply.error();
}

std::string wait_for_content(const fsys::path& path) {
    // The wait is bounded at 400 polls of 50 ms, so at most 20 seconds before giving up with an
    // empty string.
    for (int i = 0; i < 400; ++i) {
        std::error_code ec;
        // file_size with an error_code returns the all-ones value on failure, which is greater
        // than 0, so the ec check is what rules out a missing file.
        if (fsys::file_size(path, ec) > 0 && !ec) {
            // The writer appends whole lines; give it a moment to finish the last one.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return orvane::test::text(orvane::test::read_file(path));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

std::string file_uri(const fsys::path& path) {
    std::string out = "file://";
    for (const unsigned char c : path.native()) {
        // Letters, digits, '/', ':', '@' and the RFC 3986 unreserved and sub-delimiter marks pass
        // as they are; every other byte, non-ASCII included, becomes %XX in upper case, so a space
        // gives %20.
        if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    // Each single quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run_tool(const std::string& requests, const std::string& env_prefix) {
    const fsys::path input = sandbox() / "tool-input";
    orvane::test::write_file(input, orvane::test::bytes(requests));
    std::string out;
    // The prefix runs in the same shell before the tool, for example "ulimit -v 1572864;", and the
    // requests reach the tool's standard input from a file; any non-zero exit fails the test.
    const int status = orvane::test::run(env_prefix + " " + ORVANE_CMD + std::string(" < ") + shell_quote(input.string()), &out);
    EXPECT_EQ(status, 0);
    return out;
}

void write_large_text(const fsys::path& path, std::size_t size, bool damaged) {
    std::string piece;
    while (piece.size() < (std::size_t{1} << 20)) piece += "una riga di testo semplice, sempre la stessa\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(piece.size(), size - done);
        // Only the chunk that contains offset size/2 is damaged: for 64 MiB that is the chunk with
        // done at most 32 MiB and done+n beyond it, and the 0xFF lands at index size/2 - done
        // within it.
        if (damaged && done <= size / 2 && size / 2 < done + n) {
            std::string bad = piece.substr(0, n);
            bad[size / 2 - done] = '\xFF';
            out.write(bad.data(), static_cast<std::streamsize>(n));
        } else {
            out.write(piece.data(), static_cast<std::streamsize>(n));
        }
        done += n;
    }
    EXPECT_TRUE(out.good()) << path;
}

int start_tool(const std::string& requests) {
    static int count = 0;
    // The counter gives each spawned tool its own input file, so one run's requests cannot replace
    // another's while it still reads them.
    const fsys::path input = sandbox() / fmt::format("tool-input-{}", ++count);
    orvane::test::write_file(input, orvane::test::bytes(requests));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from the request file and standard output goes to /dev/null; standard
    // error is inherited.
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(ORVANE_CMD), nullptr};
    pid_t child = -1;
    // Passing environ gives the child the sandbox variables set before main.
    const int failed = posix_spawn(&child, ORVANE_CMD, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(failed, 0) << std::strerror(failed);
    return failed == 0 ? child : -1;
}

bool kill_while_writing(int child, const fsys::path& dir) {
    // The temporary counts as seen only when the helper returns a non-empty result.
    const bool seen = !orvane::test::wait_for_growing_temporary(dir, child).empty();
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // Death by SIGKILL is only required when the temporary was seen; otherwise the child may
    // already have ended on its own.
    EXPECT_TRUE(!seen || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL));
    return seen;
}

}  // namespace orvane::app::test
