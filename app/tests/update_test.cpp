/*
 * Tests the updater in two layers: first the pure functions (manifest parsing, version ordering,
 * reading the version from a signature's trusted comment, endpoint placeholders and minisign
 * verification), then check_for_update and install_update through the dispatcher against a local
 * HTTPS server. SigningKey builds minisign keys and signature files with libsodium, so signatures
 * can be made or tampered with precisely; some tests use the minisign tool itself. ReleaseServer
 * runs a TLS-wrapped Python file server, uses its certificate as the CA bundle, publishes
 * manifests into its root and logs each request. TestApp records exit and restart requests under a
 * mutex, so install() can wait for either an answer or an exit.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_test_support.h"
#include "minisign.h"
#include "platform/installer.h"
#include "update.h"

// Passed to posix_spawnp so the server process inherits this process's environment.
extern char** environ;

namespace orvane::app::test {
namespace {

namespace fsys = std::filesystem;
using update::Release;

// Error texts the updater must return verbatim; the tests compare them exactly.
const std::string kNoManifest = "Could not fetch a valid release JSON from the remote";
const std::string kNoPlatform =
    "None of the fallback platforms `[\"linux-x86_64-run\", \"linux-x86_64\"]` were found in the response "
    "`platforms` object";
const std::string kNoUrl = "the `url` field was not set on the updater response";
const std::string kNoSignature = "the `signature` field was not set on the updater response";
const std::string kNoUpdate = "Nessun aggiornamento disponibile.";

std::string b64(std::span<const std::uint8_t> data) {
    // The encoded length includes room for a terminating zero, which is dropped below.
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating zero
    return out;
}
std::string b64(std::string_view text) { return b64(bytes(text)); }

// A minisign key pair made here, and signature files made with it the way minisign lays them out.
struct SigningKey {
    // Random 8-byte key identifier, written into the key file and into every signature made here.
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

    SigningKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk.data());
        randombytes_buf(id.data(), id.size());
    }

    // base64 of the two-line public-key file.
    std::string public_key() const {
        std::string hex_id;
        // The comment line shows the identifier in hexadecimal with its bytes reversed, while the
        // binary line below carries them in stored order.
        for (auto it = id.rbegin(); it != id.rend(); ++it) hex_id += fmt::format("{:02X}", *it);
        // Binary key line: the algorithm tag "Ed", the identifier, then the Ed25519 public key, 42
        // bytes in all.
        Bytes raw = bytes("Ed");
        raw.insert(raw.end(), id.begin(), id.end());
        raw.insert(raw.end(), pk.begin(), pk.end());
        return b64("untrusted comment: minisign public key: " + hex_id + "\n" + b64(raw) + "\n");
    }

    struct Options {
        bool prehashed = true;
        std::string trusted_comment = "timestamp:1700000000\tfile:orvane.run\thashed";
        std::optional<std::string> tampered_comment = std::nullopt;  // replaces the comment after signing
        // Identifier written into the signature in place of this key's own, so a foreign key can
        // claim ours.
        std::optional<std::array<std::uint8_t, 8>> claimed_id = std::nullopt;
    };

    // base64 of the four-line signature file.
    std::string sign(const Bytes& data, const Options& o) const {
        std::array<std::uint8_t, crypto_sign_BYTES> sig{};
        // Prehashed mode signs the 64-byte BLAKE2b digest of the data and tags the signature "ED";
        // otherwise the raw data is signed and tagged "Ed".
        if (o.prehashed) {
            std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
            crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk.data());
        }
        // The global signature covers the data signature followed by the trusted comment, so
        // changing either one after signing breaks it.
        Bytes global(sig.begin(), sig.end());
        global.insert(global.end(), o.trusted_comment.begin(), o.trusted_comment.end());
        std::array<std::uint8_t, crypto_sign_BYTES> global_sig{};
        crypto_sign_detached(global_sig.data(), nullptr, global.data(), global.size(), sk.data());

        Bytes raw = bytes(o.prehashed ? "ED" : "Ed");
        // Only the written identifier changes; the signature itself is still made with this key's
        // secret.
        const auto& claimed = o.claimed_id ? *o.claimed_id : id;
        raw.insert(raw.end(), claimed.begin(), claimed.end());
        raw.insert(raw.end(), sig.begin(), sig.end());
        // A tampered comment is written out here, after the global signature was already made over
        // the original one.
        return b64("untrusted comment: signature from minisign secret key\n" + b64(raw) + "\ntrusted comment: " +
                   o.tampered_comment.value_or(o.trusted_comment) + "\n" + b64(global_sig) + "\n");
    }
    std::string sign(const Bytes& data) const { return sign(data, Options{}); }
};

// The trusted comment of a release's signature: minisign's own fields and the release's version.
std::string signed_for(const std::string& version) {
    // Same minisign fields as the default trusted comment, plus the version field that
    // install_update checks against the manifest.
    return "timestamp:1700000000\tfile:orvane.run\thashed\tversion:" + version;
}

// ---------------------------------------------------------------------------------------------

TEST(UpdateManifest, Table) {
    struct Case {
        std::string body;
        std::string error;  // empty: parses
        std::string url = "", signature = "", notes = "";
    };
    // Flat url and signature, appended to most bodies; the Windows-only platforms case shows that
    // a platforms object overrides them.
    const std::string both = R"("url":"https://h/p","signature":"S")";
    // pub_date must be a full RFC 3339 timestamp with an offset. A leap second, fractional seconds
    // and a numeric offset are accepted. 29 February of a non-leap year, a missing offset, month
    // 13 and a non-string value are refused. With platforms, an entry lacking its signature falls
    // through to the next key. A platforms object with no usable entry gives kNoPlatform, while a
    // platforms array is no manifest at all.
    const Case cases[] = {
        {R"({"version":"1.0.0",)" + both + "}", "", "https://h/p", "S"},
        {R"({"version":"1.0.0","notes":"Novità",)" + both + "}", "", "https://h/p", "S", "Novità"},
        {R"({"version":"1.0.0","notes":null,"pub_date":null,)" + both + "}", "", "https://h/p", "S"},
        {R"({"version":"1.0.0","pub_date":"2024-02-29T23:59:60.25+01:00",)" + both + "}", "", "https://h/p", "S"},
        {R"({"version":"1.0.0","pub_date":"2020-06-22T19:25:57Z",)" + both + "}", "", "https://h/p", "S"},
        {R"({"version":"1.0.0","pub_date":"2023-02-29T10:00:00Z",)" + both + "}",
         "invalid value for `pub_date`: 2023-02-29T10:00:00Z"},
        {R"({"version":"1.0.0","pub_date":"2020-06-22 19:25",)" + both + "}",
         "invalid value for `pub_date`: 2020-06-22 19:25"},
        {R"({"version":"1.0.0","pub_date":"2020-06-22T19:25:57",)" + both + "}",
         "invalid value for `pub_date`: 2020-06-22T19:25:57"},
        {R"({"version":"1.0.0","pub_date":"2020-13-01T00:00:00Z",)" + both + "}",
         "invalid value for `pub_date`: 2020-13-01T00:00:00Z"},
        {R"({"version":"1.0.0","pub_date":17,)" + both + "}", "invalid value for `pub_date`: 17"},
        // Platforms: the full key first, then operating system and architecture.
        {R"({"version":"1.0.0","platforms":{"linux-x86_64-run":{"url":"https://a","signature":"A"},)"
         R"("linux-x86_64":{"url":"https://b","signature":"B"}}})",
         "", "https://a", "A"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64-run":{"url":"https://a"},)"
         R"("linux-x86_64":{"url":"https://b","signature":"B"}}})",
         "", "https://b", "B"},
        {R"({"version":"0.0.1","platforms":{"windows-x86_64-nsis":{"url":"https://a","signature":"A"}},)" + both + "}",
         kNoPlatform},
        {R"({"version":"1.0.0","platforms":{}})", kNoPlatform},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a","signature":5}}})", kNoPlatform},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":"https://a"}})", kNoPlatform},
        {R"({"version":"1.0.0","platforms":[]})", kNoManifest},
        // Flat form.
        {R"({"version":"1.0.0","signature":"S"})", kNoUrl},
        {R"({"version":"1.0.0","url":"https://h/p"})", kNoSignature},
        {R"({"version":"1.0.0"})", kNoUrl},
        {R"({"version":"1.0.0","url":5,"signature":"S"})", kNoUrl},
        // Nothing usable.
        {R"({"notes":"x",)" + both + "}", kNoManifest},
        {R"({"version":1,)" + both + "}", kNoManifest},
        {R"({"version":"1.0",)" + both + "}", kNoManifest},
        {R"({"version":"v1.0.0",)" + both + "}", kNoManifest},
        {R"({"version":"1.0.0","notes":["a"],)" + both + "}", kNoManifest},
        {"[1]", kNoManifest},
        {"", kNoManifest},
        {"<html>Not Found</html>", kNoManifest},
        {R"({"version":"1.0.0",)", kNoManifest},
    };
    // In the flat form, a missing url is reported before a missing signature. A version that is
    // not a full three-part string, or one with a prefix, makes the body no manifest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = update::parse_manifest(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->url, c.url);
            EXPECT_EQ(r->signature, c.signature);
            EXPECT_EQ(r->notes, c.notes);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(UpdateVersion, Comparison) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a compared with b
    };
    // Ordering follows semantic versioning. Numeric parts compare as numbers, so 0.10.0 comes
    // after 0.9.9, and a pre-release sorts before its release. Pre-release identifiers compare one
    // by one: numeric below alphanumeric, and a shorter list first. Build metadata is ignored. The
    // largest 64-bit value is a valid major version, and a pre-release number beyond 64 bits still
    // parses and sorts above 2.
    const Case cases[] = {
        {"0.3.0", "0.3.0", 0},          {"0.3.1", "0.3.0", 1},          {"0.10.0", "0.9.9", 1},
        {"1.0.0", "0.99.99", 1},        {"0.2.99", "0.3.0", -1},        {"0.3.0-beta", "0.3.0", -1},
        {"0.4.0-beta", "0.3.0", 1},     {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},                      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},                             {"0.3.0+build.7", "0.3.0", 0},
        {"18446744073709551615.0.0", "1.0.0", 1},                       {"1.0.0-99999999999999999999", "1.0.0-2", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto a = update::parse_version(c.a);
        const auto b = update::parse_version(c.b);
        ASSERT_TRUE(a && b);
        const auto ord = update::compare(*a, *b);
        EXPECT_EQ(ord < 0 ? -1 : ord > 0 ? 1 : 0, c.order);
    }
    // Refused: too few or too many parts, leading zeros, empty pre-release or build parts or
    // identifiers, a major version one past the 64-bit maximum, letters in the core, a leading
    // space and an underscore.
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b",
                            "18446744073709551616.0.0", "1.0.x", " 1.0.0", "1.0.0-a_b"})
        EXPECT_FALSE(update::parse_version(bad)) << bad;
}

TEST(UpdateSignedVersion, Table) {
    // Fields are split on tabs, and only a field that is exactly "version:" followed by a full
    // version counts. A second version field, even an equal one, leaves the version unknown, as do
    // a trailing space and a capital letter.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"version:1.2.0", "1.2.0"},
        {"timestamp:1700000000\tfile:orvane.run\tversion:1.2.0-rc.1+b7", "1.2.0-rc.1+b7"},
        {"version:1.2.0\tfile:version:9.9.9", "1.2.0"},
        {"timestamp:1700000000\tfile:orvane.run\thashed", std::nullopt},
        {"", std::nullopt},
        {"version:", std::nullopt},
        {"version:v1.2.0", std::nullopt},
        {"version:1.2", std::nullopt},
        {"version:1.2.0 ", std::nullopt},
        {"Version:1.2.0", std::nullopt},
        {"version:1.2.0\tversion:0.1.0", std::nullopt},
        {"version:1.2.0\tversion:1.2.0", std::nullopt},
    };
    for (const auto& [comment, want] : cases) EXPECT_EQ(update::signed_version(comment), want) << comment;
}

TEST(UpdateEndpoint, Placeholders) {
    // Both the literal and the percent-encoded form of each placeholder are replaced, at every
    // occurrence. Here target, arch and bundle type come out as linux, x86_64 and run.
    EXPECT_EQ(update::substitute_placeholders(
                  "https://h/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}/%7B%7Btarget%7D%7D-"
                  "%7B%7Barch%7D%7D-%7B%7Bbundle_type%7D%7D-%7B%7Bcurrent_version%7D%7D/{{target}}",
                  "0.3.0"),
              "https://h/linux/x86_64/run/0.3.0/linux-x86_64-run-0.3.0/linux");
    // An endpoint without placeholders passes through unchanged.
    EXPECT_EQ(update::substitute_placeholders("https://h/latest.json", "0.3.0"), "https://h/latest.json");
}

TEST(UpdateSettings, CompiledInKeyIsAMinisignKeyFile) {
    const auto s = compiled_in_updater_settings();
    EXPECT_TRUE(s.endpoint.starts_with("https://") && s.endpoint.ends_with("/latest.json")) << s.endpoint;
    // 152 base64 characters hold 114 bytes, the size of the key file that public_key() builds: a
    // 57-byte comment line and a 57-byte key line.
    ASSERT_EQ(s.pubkey.size(), 152u);
    // Checking against it gets as far as the key identifier, so the key itself was read.
    const SigningKey other;
    const auto r = minisign::verify(bytes("x"), other.sign(bytes("x")), s.pubkey);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the signature was made with a different key than the configured one");
}

TEST(UpdateSignature, Table) {
    const SigningKey key;
    const SigningKey other;
    const Bytes data = bytes("#!/bin/sh\necho installer\n");
    Bytes tampered = data;
    // Flipping the low bit of the last byte keeps the length but breaks the match.
    tampered.back() ^= 1;
    const std::string mismatch = "the package does not match its signature";
    struct Case {
        std::string name;
        Bytes data;
        std::string signature;
        std::string public_key;
        std::string error;  // empty: valid
    };
    // A foreign key that claims our identifier passes the key check and fails at the signature,
    // hence the mismatch text. A comment changed after signing fails the global signature. A
    // six-byte key line is too short to hold an Ed25519 key.
    const Case cases[] = {
        {"prehashed", data, key.sign(data, {.prehashed = true}), key.public_key(), ""},
        {"plain", data, key.sign(data, {.prehashed = false}), key.public_key(), ""},
        {"empty package", {}, key.sign({}), key.public_key(), ""},
        {"tampered data, prehashed", tampered, key.sign(data, {.prehashed = true}), key.public_key(), mismatch},
        {"tampered data, plain", tampered, key.sign(data, {.prehashed = false}), key.public_key(), mismatch},
        {"other key", data, other.sign(data), key.public_key(),
         "the signature was made with a different key than the configured one"},
        {"other key claiming our id", data, other.sign(data, {.claimed_id = key.id}), key.public_key(), mismatch},
        {"tampered trusted comment", data, key.sign(data, {.tampered_comment = "timestamp:1800000000"}),
         key.public_key(), "the trusted comment of the signature is not signed by the configured key"},
        {"signature not base64", data, "not base64!", key.public_key(), "the signature is not valid base64"},
        {"signature of three lines", data, b64("untrusted comment: x\nAAAA\ntrusted comment: y\n"), key.public_key(),
         "the signature is not a minisign signature"},
        {"key not base64", data, key.sign(data), "%%", "the public key is not valid base64"},
        {"key of one line", data, key.sign(data), b64("untrusted comment: x\n"),
         "the public key is not a minisign public key"},
        {"key too short", data, key.sign(data), b64("untrusted comment: x\n" + b64("Ed1234") + "\n"),
         "the public key is not a minisign Ed25519 public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = minisign::verify(c.data, c.signature, c.public_key);
        if (c.error.empty())
            EXPECT_TRUE(r.has_value()) << r.error();
        else
            EXPECT_EQ(r ? "<valid>" : r.error(), c.error);
    }
}

// Keys and signatures made by the minisign tool itself, in both of its signature kinds.
TEST(UpdateSignature, MadeByMinisign) {
    ORVANE_REQUIRE_PATH("/usr/bin/minisign");
    TempDir dir;
    const std::string d = dir.path().string();
    // -W makes the key pair without a password, so minisign asks nothing.
    ASSERT_EQ(run("cd " + d + " && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"), 0);
    const Bytes data = bytes("#!/bin/sh\necho installer\n");
    write_file(dir / "setup.sh", data);
    Bytes tampered = data;
    // Flipping a bit of the first byte makes data that the signatures below must reject.
    tampered.front() ^= 1;
    const std::string public_key = b64(read_file(dir / "key.pub"));
    // The default kind is prehashed; -l makes the legacy kind, which signs the raw data.
    for (const std::string flags : {"", "-l"}) {
        SCOPED_TRACE(flags.empty() ? "prehashed" : "legacy");
        ASSERT_EQ(run("cd " + d + " && minisign -S " + flags +
                      " -s key.sec -m setup.sh -t 'orvane test' >/dev/null 2>&1"), 0);
        const std::string signature = b64(read_file(dir / "setup.sh.minisig"));
        const auto good = minisign::verify(data, signature, public_key);
        EXPECT_TRUE(good.has_value()) << good.error();
        const auto bad = minisign::verify(tampered, signature, public_key);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error(), "the package does not match its signature");
    }
}

// ---------------------------------------------------------------------------------------------
// Through the dispatcher, against an HTTPS server on this machine.

// Records what the update commands ask of the application.
struct TestApp : AppHandle {
    explicit TestApp(UpdaterSettings s) : settings(std::move(s)) {}
    // Each hook records under the mutex and wakes waiters on changed; this is how install() learns
    // the application was asked to end or restart.
    void exit(int code) override {
        std::lock_guard lock(mutex);
        exit_code = code;
        changed.notify_all();
    }
    void restart() override {
        std::lock_guard lock(mutex);
        ++restarts;
        changed.notify_all();
    }
    UpdaterSettings updater_settings() const override { return settings; }

    UpdaterSettings settings;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> exit_code;
    int restarts = 0;
};

// A closed port: nothing listens there once the socket is gone.
int closed_port() {
    // Binding to port 0 lets the system pick a free loopback port. The socket never listens and is
    // closed before returning, so connections there are refused.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// Python's file server wrapped in TLS with a certificate made for 127.0.0.1, serving `root()`.
// It logs each request's path, Accept and User-Agent, and stops by itself after five minutes.
class ReleaseServer {
public:
    ReleaseServer() {
        fsys::create_directory(dir_ / "root");
        const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
        EXPECT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                      shell_quote(key) + " -out " + shell_quote(cert) + " 2>/dev/null"),
                  0);
        // The server binds port 0 and writes the chosen port to a temporary file, then renames it,
        // so the test never reads a half-written number.
        write_file(dir_ / "serve.py", bytes(R"(
import http.server, os, ssl, sys, threading
root, cert, key, port_file, log = sys.argv[1:6]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)
    def do_GET(self):
        with open(log, 'a') as f:
            f.write('%s\t%s\t%s\n' % (self.path, self.headers.get('Accept'), self.headers.get('User-Agent')))
        super().do_GET()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Timer(300, server.shutdown).start()
with open(port_file + '.part', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.part', port_file)
server.serve_forever()
)"));
        const std::string args[] = {"python3",   (dir_ / "serve.py").string(), (dir_ / "root").string(), cert, key,
                                    (dir_ / "port").string(), log().string()};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The child runs until the destructor ends it, or until the script's five-minute timer
        // shuts the server down.
        EXPECT_EQ(::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
        // Prefixing "0" makes empty content parse as 0 instead of throwing, so a server that did
        // not start fails the expectation below.
        port_ = std::stoi("0" + wait_for_content(dir_ / "port"));
        EXPECT_GT(port_, 0) << "the test server did not start";
        // The self-signed certificate serves as its own CA bundle, the one authority the updater
        // is given for this server.
        ca_bundle_ = cert;
    }
    // Terminating and reaping the child keeps server processes from outliving the test.
    ~ReleaseServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    fsys::path root() const { return dir_ / "root"; }
    fsys::path log() const { return dir_ / "requests.log"; }
    std::string url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}/{}", port_, path); }

    // Points the updater at this server: the given manifest path, the public key of key unless
    // another is passed, and the certificate as CA bundle.
    std::shared_ptr<TestApp> app(const std::string& manifest_path = "latest.json",
                                 std::optional<std::string> public_key = std::nullopt) const {
        return std::make_shared<TestApp>(
            UpdaterSettings{url(manifest_path), public_key.value_or(key.public_key()), ca_bundle_});
    }
    // Overwrites latest.json, so a test can publish several manifests in turn on one server.
    void publish(const Json& manifest) const { write_file(root() / "latest.json", bytes(manifest.dump())); }

    SigningKey key;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string ca_bundle_;
};

// The answer check_for_update returns, with its keys in the order the tests compare.
Json check_answer(bool available, const std::string& version, const std::string& notes) {
    return Json{{"available", available}, {"version", version}, {"notes", notes}};
}

struct InstallCall {
    std::optional<Reply> reply;
    std::optional<int> exit_code;
    int restarts = 0;

    // Collapses the outcome to one string: "<ended>" for an exit request without a reply, "<no
    // answer>" for a timeout, "<resolved>" for success, otherwise the error text.
    std::string rejection() const {
        if (!reply) return exit_code ? "<ended>" : "<no answer>";
        return *reply ? "<resolved>" : reply->error();
    }
};

// install_update through the dispatcher: it either answers or asks the application to end.
InstallCall install(const std::shared_ptr<TestApp>& app) {
    // The answer sits in a shared pointer captured by the callback, so a reply arriving after this
    // function returns still has somewhere to go.
    auto answer = std::make_shared<std::optional<Reply>>();
    CommandMessage m;
    m.command = "install_update";
    m.app = app;
    m.respond = [app, answer](Reply r) {
        std::lock_guard lock(app->mutex);
        // A second reply would mean the command both answered and carried on.
        EXPECT_FALSE(answer->has_value()) << "answered twice";
        *answer = std::move(r);
        app->changed.notify_all();
    };
    EXPECT_TRUE(invoke_handler(std::move(m)));
    std::unique_lock lock(app->mutex);
    // Waits up to two minutes for a reply or an exit request, on the same mutex that respond and
    // exit() take. A timeout leaves both empty.
    app->changed.wait_for(lock, std::chrono::minutes(2), [&] { return answer->has_value() || app->exit_code; });
    // Copied while the lock is still held, so the hooks cannot change the values mid-copy.
    return {*answer, app->exit_code, app->restarts};
}

// Counts temporary installer directories, so tests can check that a failed install leaves none
// behind.
int installers_in_temp() {
    int n = 0;
    for (const auto& e : fsys::directory_iterator(sandbox() / "tmp"))
        n += e.path().filename().string().starts_with("orvane-update-");
    return n;
}

TEST(UpdateCommands, NotNewer) {
    ReleaseServer server;
    // Equal, older, a pre-release of the running 0.3.0, and 0.3.0 with build metadata: none of
    // them counts as newer.
    for (const char* version : {"0.3.0", "0.2.9", "0.3.0-rc.1", "0.3.0+rebuild"}) {
        SCOPED_TRACE(version);
        server.publish({{"version", version}, {"notes", "vecchia"}, {"url", server.url("p")}, {"signature", "x"}});
        const auto app = server.app();
        EXPECT_EQ(value_of(call("check_for_update", Json::object(), app)), check_answer(false, "", ""));
        // The dump also pins the order of the keys in the answer.
        EXPECT_EQ(value_of(call("check_for_update", Json::object(), app)).dump(),
                  R"({"available":false,"version":"","notes":""})");
        const auto r = install(app);
        // The refusal comes first, so the missing package and the bogus signature are never
        // reached.
        EXPECT_EQ(r.rejection(), kNoUpdate);
        EXPECT_FALSE(r.exit_code);
    }
}

TEST(UpdateCommands, NewerWithAndWithoutNotes) {
    ReleaseServer server;
    // pub_date is accepted but is not part of the answer, and missing notes come back empty.
    server.publish({{"version", "0.4.0"}, {"pub_date", "2025-01-31T08:00:00Z"}, {"url", server.url("p")}, {"signature", "x"}});
    EXPECT_EQ(value_of(call("check_for_update", {}, server.app())), check_answer(true, "0.4.0", ""));
    // This manifest uses the platforms form; its notes pass through unchanged, quotes and newline
    // included.
    server.publish({{"version", "1.0.0-beta.2"}, {"notes", "Correzioni \"varie\"\n"},
                    {"platforms", {{"linux-x86_64", {{"url", server.url("p")}, {"signature", "x"}}}}}});
    EXPECT_EQ(value_of(call("check_for_update", {}, server.app())), check_answer(true, "1.0.0-beta.2", "Correzioni \"varie\"\n"));

    const std::string log = text_of(read_file(server.log()));
    // The manifest is requested with Accept application/json and a User-Agent naming the running
    // version.
    EXPECT_NE(log.find("/latest.json\tapplication/json\torvane-updater/0.3.0"), std::string::npos) << log;
}

TEST(UpdateCommands, ManifestFailures) {
    ReleaseServer server;
    // Under neither key: refused whatever the version.
    for (const char* version : {"0.1.0", "9.0.0"}) {
        server.publish({{"version", version}, {"platforms", {{"windows-x86_64", {{"url", "https://x"}, {"signature", "s"}}}}}});
        EXPECT_EQ(rejection_of(call("check_for_update", {}, server.app())), kNoPlatform);
        EXPECT_EQ(install(server.app()).rejection(), kNoPlatform);
    }
    server.publish({{"version", "9.0.0"}, {"pub_date", "yesterday"}, {"url", "https://x"}, {"signature", "s"}});
    EXPECT_EQ(rejection_of(call("check_for_update", {}, server.app())), "invalid value for `pub_date`: yesterday");
    // No manifest there at all.
    EXPECT_EQ(rejection_of(call("check_for_update", {}, server.app("missing/latest.json"))), kNoManifest);
    // A manifest too big to be one.
    write_file(server.root() / "big.json", Bytes(2u << 20, ' '));
    // 2u << 20 is 2097152 bytes of spaces, over the 1048576-byte cap named in the error.
    EXPECT_EQ(rejection_of(call("check_for_update", {}, server.app("big.json"))),
              "the response is larger than the allowed 1048576 bytes");
}

TEST(UpdateCommands, EndpointMustBeHttps) {
    const std::string text = "The configured updater endpoint must use a secure protocol like `https`.";
    // Plain http, another scheme, an empty endpoint and a scheme without a host are refused by
    // both commands.
    for (const char* endpoint : {"http://127.0.0.1:1/latest.json", "ftp://h/latest.json", "", "https://"}) {
        SCOPED_TRACE(endpoint);
        const auto app = std::make_shared<TestApp>(UpdaterSettings{endpoint, "", ""});
        EXPECT_EQ(rejection_of(call("check_for_update", {}, app)), text);
        EXPECT_EQ(install(app).rejection(), text);
    }
}

TEST(UpdateCommands, NoNetwork) {
    const auto app = std::make_shared<TestApp>(
        UpdaterSettings{fmt::format("https://127.0.0.1:{}/latest.json", closed_port()), "", ""});
    // Only the failure is checked; its text comes from the network layer.
    EXPECT_FALSE(rejection_of(call("check_for_update", {}, app)).empty());
    const auto r = install(app);
    // A connection failure comes back as an error reply, not as a timeout or an exit.
    ASSERT_TRUE(r.reply.has_value());
    EXPECT_FALSE(r.reply->has_value());
    EXPECT_FALSE(r.exit_code);
}

TEST(UpdateCommands, UntrustedCertificateIsRefused) {
    ReleaseServer server;
    server.publish({{"version", "9.0.0"}, {"url", server.url("p")}, {"signature", "x"}});
    // The system's certificates do not vouch for the test server's.
    const auto app = std::make_shared<TestApp>(UpdaterSettings{server.url("latest.json"), "", ""});
    const std::string text = rejection_of(call("check_for_update", {}, app));
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
}

TEST(UpdateCommands, HeadlessInstallIsRefused) {
    // No application handle is passed, so the command runs headless.
    EXPECT_EQ(rejection_of(call("install_update")),
              "Installazione degli aggiornamenti possibile solo dalla finestra del programma.");
}

// The installer that the tests publish: it writes its arguments, one per line, beside itself.
Bytes recording_installer(const fsys::path& out) {
    // Writing to a .part file and renaming it means wait_for_content never sees a partial argument
    // list.
    return bytes("#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shell_quote(out.string()) + ".part\nmv " +
                 shell_quote(out.string()) + ".part " + shell_quote(out.string()) + "\n");
}

TEST(UpdateCommands, BadSignatureInstallsNothing) {
    ReleaseServer server;
    TempDir out;
    const Bytes package = recording_installer(out / "args");
    write_file(server.root() / "orvane.run", package);
    // Counted beforehand, so the check at the end shows the refused attempts left no temporary
    // installer behind.
    const int installers = installers_in_temp();
    const SigningKey stranger;
    // A signature by an unknown key, one by the server's key over different data, and a bare
    // base64 string.
    for (const std::string& signature : {stranger.sign(package), server.key.sign(bytes("something else")),
                                         std::string("bm90IGEgc2lnbmF0dXJl")}) {
        server.publish({{"version", "0.4.0"},
                        {"platforms", {{"linux-x86_64-run", {{"url", server.url("orvane.run")}, {"signature", signature}}}}}});
        const auto r = install(server.app());
        ASSERT_TRUE(r.reply.has_value());
        ASSERT_FALSE(r.reply->has_value());
        EXPECT_FALSE(r.reply->error().empty());
        EXPECT_FALSE(r.exit_code);
        EXPECT_EQ(r.restarts, 0);
    }
    EXPECT_EQ(installers_in_temp(), installers);
    // Gives any wrongly started installer time to write its file before the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fsys::exists(out / "args"));
}

TEST(UpdateCommands, DownloadStatus) {
    ReleaseServer server;
    server.publish({{"version", "0.4.0"}, {"url", server.url("gone.run")}, {"signature", "x"}});
    // The package url does not exist on the server, and the HTTP status is reported.
    EXPECT_EQ(install(server.app()).rejection(), "Download request failed with status: 404");
}

TEST(UpdateCommands, InstallStartsTheSignedInstallerAndEnds) {
    ReleaseServer server;
    TempDir out;
    const Bytes package = recording_installer(out / "args");
    write_file(server.root() / "orvane.run", package);
    // Both platform keys are present. Only the full linux-x86_64-run entry may be used, which the
    // log confirms by wrong.run never being requested.
    server.publish({{"version", "0.4.0"},
                    {"notes", "Nuova versione"},
                    {"platforms",
                     {{"linux-x86_64-run",
                       {{"url", server.url("orvane.run")},
                        {"signature", server.key.sign(package, {.trusted_comment = signed_for("0.4.0")})}}},
                      {"linux-x86_64", {{"url", server.url("wrong.run")}, {"signature", "x"}}}}}});
    const auto r = install(server.app());
    // Success shows as an exit request with code 0 rather than a reply, with no restart.
    EXPECT_EQ(r.rejection(), "<ended>");
    EXPECT_EQ(r.exit_code, std::optional<int>(0));
    EXPECT_EQ(r.restarts, 0);

    // The installer receives /P, /UPDATE, /R and /ARGS followed by this program's own arguments,
    // one per line.
    std::string expected = "/P\n/UPDATE\n/R\n/ARGS\n";
    for (const auto& a : platform::own_arguments()) expected += a + "\n";
    EXPECT_EQ(wait_for_content(out / "args"), expected);

    const std::string log = text_of(read_file(server.log()));
    EXPECT_NE(log.find("/latest.json\tapplication/json\t"), std::string::npos) << log;
    EXPECT_NE(log.find("/orvane.run\tapplication/octet-stream\torvane-updater/0.3.0"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong.run"), std::string::npos) << log;

    // The installer was written privately: only its owner may read, write or run it.
    for (const auto& e : fsys::directory_iterator(sandbox() / "tmp")) {
        if (!e.path().filename().string().starts_with("orvane-update-")) continue;
        EXPECT_EQ(fsys::status(e.path()).permissions() & fsys::perms::all, fsys::perms::owner_all);
        EXPECT_EQ(fsys::status(e.path() / "orvane-update.run").permissions() & fsys::perms::all, fsys::perms::owner_all);
    }
}

TEST(UpdateCommands, InstallerThatCannotStartIsReported) {
    ReleaseServer server;
    // Signed, but not something the system can run.
    const Bytes package = bytes("neither a script nor a program");
    write_file(server.root() / "orvane.run", package);
    server.publish({{"version", "0.4.0"},
                    {"url", server.url("orvane.run")},
                    {"signature", server.key.sign(package, {.trusted_comment = signed_for("0.4.0")})}});
    const int installers = installers_in_temp();
    const auto r = install(server.app());
    // The error carries the system's exec failure text. The unchanged count shows the temporary
    // directory was removed again.
    EXPECT_EQ(r.rejection(), "Exec format error (os error 8)");
    EXPECT_FALSE(r.exit_code);
    EXPECT_EQ(installers_in_temp(), installers);
}

// The manifest's version is not signed: only the version in the signed trusted comment decides,
// with a key and signatures made by the minisign tool. An older release, or one announced under
// another number, is refused; nothing is installed, and the program keeps running.
TEST(UpdateCommands, OnlyTheSignedVersionIsInstalled) {
    ORVANE_REQUIRE_PATH("/usr/bin/minisign");
    ReleaseServer server;
    TempDir keys, out;
    const std::string k = shell_quote(keys.path().string());
    ASSERT_EQ(run("cd " + k + " && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"), 0);
    const std::string public_key = b64(read_file(keys / "key.pub"));
    const Bytes package = recording_installer(out / "args");
    write_file(server.root() / "orvane.run", package);
    // The trusted comment as minisign's -t takes it; printf writes the tabs.
    const auto signature_with = [&](const std::string& comment) {
        // printf turns each backslash-t written in a comment into a tab, giving the trusted
        // comment tab-separated fields. Each call overwrites orvane.run.minisig in the server
        // root.
        EXPECT_EQ(run("cd " + shell_quote(server.root().string()) + " && minisign -S -s " + k +
                      "/key.sec -m orvane.run -t \"$(printf '" + comment + "')\" >/dev/null 2>&1"),
                  0);
        return b64(read_file(server.root() / "orvane.run.minisig"));
    };
    struct Case {
        std::string comment, manifest_version, rejection;
    };
    // A signed version not newer than the running 0.3.0 is refused even when the manifest
    // announces a higher one. A newer signed version must equal the announced one exactly, build
    // metadata included. A comment with no version field, or with two, names no version.
    const Case refused[] = {
        {"version:0.2.0", "99.0.0", "Il pacchetto firmato è della versione 0.2.0, non più recente della 0.3.0 in uso."},
        {"version:0.3.0", "0.4.0", "Il pacchetto firmato è della versione 0.3.0, non più recente della 0.3.0 in uso."},
        {"version:0.5.0", "0.4.0", "Il pacchetto firmato è della versione 0.5.0, non della 0.4.0 annunciata."},
        {"version:0.4.0+other", "0.4.0", "Il pacchetto firmato è della versione 0.4.0+other, non della 0.4.0 annunciata."},
        {"orvane 0.4.0", "0.4.0", "Il pacchetto firmato non indica la sua versione."},
        {"version:0.4.0\\tversion:0.2.0", "0.4.0", "Il pacchetto firmato non indica la sua versione."},
    };
    const int installers = installers_in_temp();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.comment);
        server.publish({{"version", c.manifest_version}, {"url", server.url("orvane.run")}, {"signature", signature_with(c.comment)}});
        // Each attempt checks against the key made by the minisign tool, not the server's own.
        const auto r = install(server.app("latest.json", public_key));
        EXPECT_EQ(r.rejection(), c.rejection);
        EXPECT_FALSE(r.exit_code);
        EXPECT_EQ(r.restarts, 0);
    }
    EXPECT_EQ(installers_in_temp(), installers);
    EXPECT_FALSE(fsys::exists(out / "args"));

    // The same package signed for the release it is: installed.
    server.publish({{"version", "0.4.0"},
                    {"url", server.url("orvane.run")},
                    {"signature", signature_with("file:orvane.run\\tversion:0.4.0")}});
    // check_for_update still goes by the manifest alone.
    EXPECT_EQ(value_of(call("check_for_update", {}, server.app("latest.json", public_key))),
              check_answer(true, "0.4.0", ""));
    const auto r = install(server.app("latest.json", public_key));
    EXPECT_EQ(r.rejection(), "<ended>");
    EXPECT_EQ(r.exit_code, std::optional<int>(0));
    // Any non-empty argument file shows the installer ran.
    EXPECT_NE(wait_for_content(out / "args"), "");
}

}  // namespace
}  // namespace orvane::app::test
