// The shell's tables: the compiled-in page, request resolution, permissions, hand-over payloads
// and the single-instance guard, all without a display.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "shell/asset_table.h"
#include "shell/permissions.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace orvane::app::shell;
using orvane::test::Bytes;
using orvane::test::TempDir;

namespace {

const fs::path page_stage = ORVANE_PAGE_STAGE;

// Compresses with quality 5 and the default window into a buffer sized by
// BrotliEncoderMaxCompressedSize plus 64 spare bytes. `size` goes in as that capacity and comes
// back as the length actually written. A failed compress is recorded by EXPECT_TRUE, but the
// buffer is still returned.
Bytes brotli(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
    Bytes out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    // Shrinks the buffer to the written length, so a decoder sees no trailing zero bytes after the
    // stream.
    out.resize(size);
    return out;
}

}  // namespace

// Every file of the page folder is in the table under its key and decodes back to itself.
TEST(AssetTable, EveryPageFileDecodesBackToItself) {
    // The table is checked against the staged page folder in both directions: every file must be
    // found in it, and it may hold no other key.
    const AssetTable& table = compiled_assets();
    std::set<std::string> keys;
    // Each key is "/" plus the path relative to the stage with forward slashes; for example,
    // page_stage/fonts/inter-400.woff2 gives "/fonts/inter-400.woff2".
    for (const auto& entry : fs::recursive_directory_iterator(page_stage)) {
        if (!entry.is_regular_file()) continue;
        std::string key = "/" + fs::relative(entry.path(), page_stage).generic_string();
        keys.insert(key);
        auto decoded = lookup(table, key);
        // ASSERT ends the test at the first missing key, so `*decoded` below is never read from an
        // empty result.
        ASSERT_TRUE(decoded) << key;
        EXPECT_EQ(orvane::test::text(*decoded), orvane::test::text(orvane::test::read_file(entry.path()))) << key;
    }
    std::set<std::string> table_keys;
    for (const auto& e : table.entries) table_keys.insert(std::string(e.key));
    // Set equality also catches table entries that have no file in the folder, which the loop
    // above cannot see.
    EXPECT_EQ(table_keys, keys);
    EXPECT_TRUE(std::is_sorted(table.entries.begin(), table.entries.end(),
                               [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
    // These files must ship whatever else the folder holds; a rename in the page would fail here
    // by name.
    for (const char* name : {"/index.html", "/logo.png", "/hero.png", "/sidebar.png", "/app-icon.png",
                             "/fonts/inter-400.woff2", "/fonts/inter-600.woff2", "/fonts/inter-700.woff2",
                             "/fonts/inter-800.woff2"}) {
        EXPECT_TRUE(keys.contains(name)) << name;
    }
}

// Three kinds of bad input must all give an empty result rather than partial bytes: a stream cut
// short, a complete stream followed by an extra byte, and bytes that are no stream at all.
TEST(AssetTable, BrokenStreamsDecodeToNothing) {
    Bytes good = brotli("<!DOCTYPE html><p>ciao</p>");
    ASSERT_TRUE(brotli_decode(good));
    EXPECT_EQ(orvane::test::text(*brotli_decode(good)), "<!DOCTYPE html><p>ciao</p>");
    // Drops the last two bytes, so the stream ends before its final block.
    Bytes cut(good.begin(), good.end() - 2);
    EXPECT_FALSE(brotli_decode(cut));
    Bytes trailing = good;
    // One byte after a complete stream is refused too, so the decoder must check that the whole
    // input was used, not only that a stream finished.
    trailing.push_back(0x55);
    EXPECT_FALSE(brotli_decode(trailing));
    EXPECT_FALSE(brotli_decode(orvane::test::bytes({0xFF, 0xFF, 0xFF, 0xFF})));
}

TEST(AssetTable, RequestsResolveWithFallbacksAndContentTypes) {
    struct Case {
        const char* request;
        const char* key;
        const char* type;
    };
    // Empty and "/" both mean the document. A missing ".html" is added. Matching is
    // case-sensitive. A trailing slash is dropped. "%2F" is decoded and "\\" is taken as a
    // separator before lookup. A folder name, undecodable text or any unknown path falls back to
    // /index.html as text/html.
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},                     // ".html" fallback
        {"/Index.html", "/index.html", "text/html"},                // case-sensitive: the page document
        {"/Logo.png", "/index.html", "text/html"},
        {"/logo.png", "/logo.png", "image/png"},
        {"/app-icon.png", "/app-icon.png", "image/png"},            // never used by the page, still served
        {"/fonts/inter-400.woff2/", "/fonts/inter-400.woff2", "application/font-woff"},
        {"/fonts%2Finter-700.woff2", "/fonts/inter-700.woff2", "application/font-woff"},
        {"/fonts\\inter-600.woff2", "/fonts/inter-600.woff2", "application/font-woff"},
        {"/fonts/LICENSE-inter.txt", "/fonts/LICENSE-inter.txt", "text/plain"},
        {"/fonts", "/index.html", "text/html"},
        {"/%ff%fe", "/index.html", "text/html"},
        {"/missing/deeper/file.css", "/index.html", "text/html"},
    };
    for (const Case& c : cases) {
        auto served = serve_request(compiled_assets(), c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
        // The served bytes must equal the staged file for the resolved key, with the key's leading
        // "/" removed; for example, key "/logo.png" is read from page_stage/"logo.png".
        EXPECT_EQ(orvane::test::text(served->bytes), orvane::test::text(orvane::test::read_file(page_stage / std::string(c.key).substr(1)))) << c.request;
    }
}

// A complete escaped UTF-8 sequence is kept, so %C3%A8 gives one "è". A lone %ff is no valid UTF-8
// and becomes U+FFFD. An escape that is cut short or not hex ("100%", "%zz%4") is kept as written.
TEST(AssetTable, PercentDecodingReplacesBytesThatAreNotUtf8) {
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    EXPECT_EQ(percent_decode("%C3%A8"), "\u00e8");
    EXPECT_EQ(percent_decode("%ff"), "\uFFFD");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

// A known signature at the start of the bytes wins over the extension: PNG bytes named .txt are
// image/png, and a doctype after leading whitespace in a .js file is text/html. Otherwise the
// extension decides. With no known extension, readable text is text/plain and other bytes are
// application/octet-stream.
TEST(AssetTable, ContentTypeFromSignatureThenExtension) {
    struct Case {
        Bytes bytes;
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {orvane::test::bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}), "/x.txt", "image/png"},
        {orvane::test::bytes("wOF2\0\1\0\0"), "/f.bin", "application/font-woff"},
        {orvane::test::bytes("\n  <!DOCTYPE html><html>"), "/a.js", "text/html"},
        {orvane::test::bytes("'use strict';\nconst a = 1;"), "/app.js", "text/javascript"},
        {orvane::test::bytes("body { margin: 0 }"), "/styles.css", "text/css"},
        {orvane::test::bytes("<p>fragment</p>"), "/part.html", "text/html"},
        {orvane::test::bytes("plain words"), "/README", "text/plain"},
        {orvane::test::bytes({0, 1, 2, 3}), "/blob", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(content_type(c.bytes, c.path), c.type) << c.path;
}

// An entry whose bytes do not decode is treated as missing. The request then falls back to
// /index.html, and with no document in the table the result is empty instead of the broken entry.
TEST(AssetTable, UndecodableEntryFallsThroughAndMissingDocumentIsNothing) {
    Bytes index = brotli("<!DOCTYPE html><title>i</title>");
    Bytes broken = orvane::test::bytes({0x1B, 0xFF, 0x00});
    // Keys are given in sorted order, matching the order the compiled table keeps.
    const AssetEntry with_index[] = {{"/broken.html", broken}, {"/index.html", index}};
    auto served = serve_request(AssetTable{with_index, {}}, "/broken.html");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/index.html");
    const AssetEntry without_index[] = {{"/broken.html", broken}};
    EXPECT_FALSE(serve_request(AssetTable{without_index, {}}, "/"));
}

// ---------------------------------------------------------------------------------------------

TEST(Permissions, GrantsExactlyWhatTheShellOffersAndThePageUses) {
    std::set<std::string> keys;
    // Each grant is keyed "area.operation"; the set must equal these nine exactly, so adding or
    // dropping an operation in the table fails here.
    for (const Permission& p : permission_table()) keys.insert(std::string(p.area) + "." + std::string(p.operation));
    EXPECT_EQ(keys, (std::set<std::string>{"dialog.ask", "dialog.open", "event.listen", "event.unlisten",
                                           "window.close", "window.internal_toggle_maximize", "window.minimize",
                                           "window.start_dragging", "window.toggle_maximize"}));
    auto table = permission_table();
    // The table is kept sorted by the (area, operation) pair, with area compared first.
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](const Permission& a, const Permission& b) {
        return std::pair(a.area, a.operation) < std::pair(b.area, b.operation);
    }));
}

TEST(Permissions, AdmissionByOperationWindowAndOrigin) {
    struct Case {
        const char* area;
        const char* op;
        const char* window;
        bool local;
        bool admitted;
    };
    // Only "main" is admitted, compared case-sensitively ("Main" fails). A non-local origin is
    // refused even for a granted operation. Operations not in the table are refused from any
    // window.
    const Case cases[] = {
        {"window", "minimize", "main", true, true},
        {"window", "start_dragging", "main", true, true},
        {"window", "internal_toggle_maximize", "main", true, true},
        {"dialog", "open", "main", true, true},
        {"event", "listen", "main", true, true},
        {"window", "minimize", "other", true, false},
        {"window", "minimize", "Main", true, false},
        {"dialog", "ask", "main", false, false},
        {"window", "set_size", "main", true, false},
        {"window", "set_title", "main", true, false},
        {"webview", "create_webview_window", "main", true, false},
        {"dialog", "save", "main", true, false},
        {"updater", "check", "main", true, false},
        {"event", "emit", "main", true, false},
    };
    for (const Case& c : cases) {
        auto result = admit(permission_table(), c.area, c.op, c.window, c.local);
        std::string name = std::string(c.area) + "." + c.op;
        EXPECT_EQ(result.has_value(), c.admitted) << name << " from " << c.window;
        if (!result) {
            // A refusal's message must name the operation as "area.op", so a log line shows what
            // was denied.
            EXPECT_NE(result.error().find(name), std::string::npos) << result.error();
        }
    }
    // Each granted operation is admitted only when the window is "main" and the origin is local;
    // either condition failing refuses it.
    for (const Permission& p : permission_table()) {
        EXPECT_TRUE(admit(permission_table(), p.area, p.operation, "main", true)) << p.area << "." << p.operation;
        EXPECT_FALSE(admit(permission_table(), p.area, p.operation, "second", true));
        EXPECT_FALSE(admit(permission_table(), p.area, p.operation, "main", false));
    }
}

// ---------------------------------------------------------------------------------------------

TEST(Handover, PayloadsAndTheirReading) {
    struct Case {
        std::string cwd;
        std::vector<std::string> args;
        std::string wire;
        std::string read_cwd;
        std::vector<std::string> read_args;
    };
    // The wire form is the folder, then each argument, joined by "|" and ended by a NUL. For
    // example, "/home/ada" plus two arguments gives 9+1+15+1+3 characters and the NUL, 30 bytes.
    // Reading splits on "|", treats the first piece as the folder, and turns bytes that are not
    // UTF-8 into U+FFFD. An empty argument list leaves "/d|", which reads back as one empty
    // argument.
    const Case cases[] = {
        {"/home/ada", {"/usr/bin/orvane", "--x"}, std::string("/home/ada|/usr/bin/orvane|--x\0", 30), "/home/ada",
         {"/usr/bin/orvane", "--x"}},
        // No escaping: a "|" in the folder shifts the pieces.
        {"/tmp/a|b", {"/usr/bin/orvane"}, std::string("/tmp/a|b|/usr/bin/orvane\0", 25), "/tmp/a",
         {"b", "/usr/bin/orvane"}},
        {"", {"/usr/bin/orvane"}, std::string("|/usr/bin/orvane\0", 17), "", {"/usr/bin/orvane"}},
        {"/d", {"orvane", "caf\xE9"}, std::string("/d|orvane|caf\xE9\0", 15), "/d", {"orvane", "caf\uFFFD"}},
        {"/d", {}, std::string("/d|\0", 4), "/d", {""}},
    };
    for (const Case& c : cases) {
        auto payload = handover_payload(c.cwd, c.args);
        EXPECT_EQ(std::string(payload.begin(), payload.end()), c.wire);
        // The tag is checked before the payload: the same bytes under tag 1543 or 0 are refused.
        auto read = read_handover(handover_tag, payload);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->cwd, c.read_cwd);
        EXPECT_EQ(read->args, c.read_args);
    }
    auto payload = handover_payload("/x", std::vector<std::string>{"orvane"});
    EXPECT_FALSE(read_handover(1543, payload));
    EXPECT_FALSE(read_handover(0, payload));
    // Only the text up to the first NUL counts.
    Bytes with_tail = orvane::test::bytes(std::string_view("/a|b\0|c", 7));
    EXPECT_EQ(read_handover(handover_tag, with_tail)->args, std::vector<std::string>{"b"});
    // Unlike "/d|", an empty payload reads as an empty folder with no arguments at all.
    Bytes empty;
    auto nothing = read_handover(handover_tag, empty);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->cwd, "");
    EXPECT_TRUE(nothing->args.empty());

    // The frame is an 8-byte header followed by the payload. The payload "/x|orvane\0" is 2+1+6+1
    // = 10 bytes, the value the last four header bytes carry with the least significant byte
    // first.
    auto frame = handover_frame(handover_tag, payload);
    ASSERT_EQ(frame.size(), 8 + payload.size());
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), orvane::test::bytes({0x06, 0x06, 0, 0, 10, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------------

namespace {

// Serves the main context, as the first instance's event loop would, until `done` or 60 s.
void serve_until(const std::atomic<bool>& done) {
    // Each pass runs one non-blocking iteration and then sleeps 2 ms, so `done` is seen soon even
    // when no source is ready. The 60 s bound stops a start that never ends from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Each test points XDG_RUNTIME_DIR at a fresh temporary folder, so lock and socket files never
// meet a real running instance or an earlier test's files. TearDown puts back or removes the
// previous value.
class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaces the folder's permissions with owner-only access rather than adding to whatever
        // the temporary folder was created with.
        fs::permissions(dir_.path(), fs::perms::owner_all, fs::perm_options::replace);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

    // Runs a later start on another thread while this one serves the main context, as the first
    // instance's event loop would; bounded in time.
    SingleInstance::Role second_start(std::vector<std::string> args) {
        std::atomic<bool> done{false};
        SingleInstance::Role role = SingleInstance::Role::ordinary;
        // The later start runs on its own thread because it waits for an answer that the first
        // instance gives only while this thread iterates the main context.
        std::thread t([&] {
            SingleInstance second;
            // A later start passes no handler; only the first instance's handler receives
            // hand-overs.
            auto r = second.start(identifier, args, nullptr);
            EXPECT_TRUE(r);
            // If start fails, the role stays `ordinary` and the EXPECT above records the failure.
            if (r) role = *r;
            done = true;
            g_main_context_wakeup(nullptr);
        });
        serve_until(done);
        t.join();
        return role;
    }

    // All fixture tests use this identifier, so they share the lock and socket names inside the
    // test folder.
    static constexpr std::string_view identifier = "com.orvane.desktop";
    TempDir dir_;
    std::optional<std::string> saved_;
};

}  // namespace

TEST_F(InstanceTest, SecondStartHandsOverToTheFirst) {
    SingleInstance first;
    std::vector<std::pair<std::vector<std::string>, std::string>> received;
    auto role = first.start(identifier, std::vector<std::string>{"orvane"},
                            [&](std::vector<std::string> args, std::string cwd) { received.emplace_back(args, cwd); });
    ASSERT_TRUE(role);
    EXPECT_EQ(*role, SingleInstance::Role::first);
    // Each later start is served separately, and the handler sees them in start order.
    EXPECT_EQ(second_start({"/usr/bin/orvane", "uno"}), SingleInstance::Role::handed_over);
    EXPECT_EQ(second_start({"/usr/bin/orvane", "due"}), SingleInstance::Role::handed_over);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].first, (std::vector<std::string>{"/usr/bin/orvane", "uno"}));
    // Both starts run in this process, so the folder sent is this process's current folder.
    EXPECT_EQ(received[0].second, current_folder_text());
    EXPECT_EQ(received[1].first, (std::vector<std::string>{"/usr/bin/orvane", "due"}));
}

TEST_F(InstanceTest, StaleSocketOfACrashedInstanceIsRecovered) {
    auto paths = instance_paths(identifier);
    ASSERT_TRUE(paths);
    // What a crash leaves: a bound socket file that nobody listens on, and an unlocked lock file.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, paths->socket.c_str());
    // Binding creates the socket file; closing it without listening leaves a file that refuses
    // connections, like one left by a crash.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    orvane::test::write_file(paths->lock, {});

    // Start must still become first despite the leftover files and then take hand-overs, which the
    // single handler call shows.
    SingleInstance first;
    int calls = 0;
    auto role = first.start(identifier, std::vector<std::string>{"orvane"},
                            [&](std::vector<std::string>, std::string) { ++calls; });
    ASSERT_TRUE(role);
    EXPECT_EQ(*role, SingleInstance::Role::first);
    EXPECT_EQ(second_start({"orvane"}), SingleInstance::Role::handed_over);
    EXPECT_EQ(calls, 1);
}

TEST_F(InstanceTest, NoAnswerMeansAnOrdinaryStart) {
    SingleInstance first;
    auto role = first.start(identifier, std::vector<std::string>{"orvane"}, nullptr);
    ASSERT_TRUE(role);
    // The running instance holds the lock but is not listening (starting up or ending).
    auto paths = instance_paths(identifier);
    ::unlink(paths->socket.c_str());
    // The lock is still held, so the start cannot be first, and with no socket to reach it cannot
    // hand over: it runs as ordinary.
    EXPECT_EQ(second_start({"orvane"}), SingleInstance::Role::ordinary);
    // Releasing frees the lock, which is what lets the next start below become first.
    first.release();
    // Once it is gone, the next start is the first again.
    SingleInstance next;
    // Compares the returned optional with a Role directly, which is false when start failed.
    EXPECT_EQ(next.start(identifier, std::vector<std::string>{"orvane"}, nullptr), SingleInstance::Role::first);
}

TEST_F(InstanceTest, AnInstanceThatEndsBeforeItAnswersMeansAnOrdinaryStart) {
    // A running instance that holds the lock and takes the connection, then ends without handling it.
    auto paths = instance_paths(identifier);
    ASSERT_TRUE(paths);
    int lock = ::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // An exclusive non-blocking flock here makes the later start see the lock as held by a running
    // instance.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, paths->socket.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Accepts the connection and reads at most 8 bytes, then closes without answering. The start
    // must take that close as "no instance answered" and run as ordinary, not fail or hand over.
    std::thread ending([&] {
        int c = ::accept(listener, nullptr, nullptr);
        char some[8];
        (void)::recv(c, some, sizeof some, 0);
        ::close(c);
    });
    SingleInstance second;
    auto role = second.start(identifier, std::vector<std::string>{"orvane"}, nullptr);
    // Joined only after start returns, since start's send is what lets this thread's accept and
    // recv finish.
    ending.join();
    ::close(listener);
    ::close(lock);
    ASSERT_TRUE(role);
    EXPECT_EQ(*role, SingleInstance::Role::ordinary);
}

TEST_F(InstanceTest, OtherTagsAndOversizedFramesAreNotHandedOver) {
    SingleInstance first;
    int calls = 0;
    ASSERT_TRUE(first.start(identifier, std::vector<std::string>{"orvane"},
                            [&](std::vector<std::string>, std::string) { ++calls; }));
    auto paths = instance_paths(identifier);
    // Sends a raw frame and reads one answer byte on another thread while this thread serves the
    // first instance. The result is 1 when answered, 0 when the first instance closed without
    // answering, and -1 or 0 after the timeout shutdown.
    auto exchange = [&](std::span<const std::uint8_t> frame) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, paths->socket.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        std::atomic<bool> done{false};
        std::uint8_t answer = 0;
        ssize_t got = -1;
        std::thread reader([&] {
            got = ::recv(fd, &answer, 1, 0);
            done = true;
            g_main_context_wakeup(nullptr);
        });
        serve_until(done);
        // After 60 s without an answer, shutdown unblocks the reader so the join can return.
        if (!done) ::shutdown(fd, SHUT_RDWR);
        reader.join();
        ::close(fd);
        return got;
    };
    auto payload = handover_payload("/x", std::vector<std::string>{"orvane"});
    // A frame with another tag gets an answer byte, but the handler is not called.
    EXPECT_EQ(exchange(handover_frame(1543, payload)), 1);  // answered, not handed over
    // The header carries a length far beyond any payload sent; the first instance closes the
    // connection without answering.
    Bytes huge = orvane::test::bytes({0x06, 0x06, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});
    EXPECT_EQ(exchange(huge), 0);  // closed without an answer
    EXPECT_EQ(calls, 0);
    // Only a well-formed frame with the hand-over tag reaches the handler, once.
    EXPECT_EQ(exchange(handover_frame(handover_tag, payload)), 1);
    EXPECT_EQ(calls, 1);
}

TEST(InstancePaths, PrivateFolderWithoutRuntimeDir) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    TempDir tmp;
    // With XDG_RUNTIME_DIR unset, the paths must fall under TMPDIR, which points at a temporary
    // folder here.
    unsetenv("XDG_RUNTIME_DIR");
    const char* old_tmp = std::getenv("TMPDIR");
    std::optional<std::string> saved_tmp = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    auto paths = instance_paths("com.orvane.desktop");
    ASSERT_TRUE(paths);
    fs::path dir = fs::path(paths->lock).parent_path();
    // The lock and socket file names are the identifier with "-sim" and "-siw" added.
    EXPECT_EQ(fs::path(paths->lock).filename(), "com.orvane.desktop-sim");
    EXPECT_EQ(fs::path(paths->socket).filename(), "com.orvane.desktop-siw");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Only the lock's parent folder is checked; it must be created as owner-only, 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder of that name that others can enter is refused rather than used.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_all, fs::perm_options::replace);
    EXPECT_FALSE(instance_paths("com.orvane.desktop"));
    // XDG_RUNTIME_DIR is set back only if it was present; otherwise it stays unset as this test
    // left it.
    if (saved) setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    if (saved_tmp)
        setenv("TMPDIR", saved_tmp->c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// Answers of asynchronous commands come from worker threads and must run on the loop's thread.
TEST(PostToMain, WorkFromOtherThreadsRunsOnTheLoopThread) {
    const auto loop_thread = std::this_thread::get_id();
    // Holding the default context makes this thread its owner, which is how post_to_main tells the
    // loop thread from the others.
    ASSERT_TRUE(g_main_context_acquire(nullptr));  // as the running event loop holds it
    std::vector<std::thread::id> ran;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        // Four worker threads each post one task. `ran` is only changed by tasks on this thread,
        // so it needs no lock.
        workers.emplace_back([&] { orvane::app::shell::post_to_main([&] { ran.push_back(std::this_thread::get_id()); }); });
    }
    for (auto& w : workers) w.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ran.size() < 4 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    // Iterating runs each queued task once, all of them on this thread, within the 60 s bound.
    ASSERT_EQ(ran.size(), 4u);
    for (auto id : ran) EXPECT_EQ(id, loop_thread);
    // On the loop's own thread the work runs at once.
    bool now = false;
    // Posted from the owning thread, the task has run by the time post_to_main returns, with no
    // iteration.
    orvane::app::shell::post_to_main([&] { now = true; });
    EXPECT_TRUE(now);
    // Gives up ownership taken above, so later tests do not find the context held.
    g_main_context_release(nullptr);
}
