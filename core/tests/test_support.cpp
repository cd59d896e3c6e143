/*
 * Shared helpers for the engine tests: whole-file byte reads and writes, running shell commands
 * through popen and keeping their output, finding the sample-data folder from environment
 * variables, measuring memory growth of work run in a forked child, polling a folder for a growing
 * temporary file while a child runs, and a temporary folder removed on destruction.
 * expect_intact_or_unverified checks a dispatcher answer against one of two shapes, chosen by
 * whether a reason is given.
 */
#include "test_support.h"

#include "fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvane::test {

void expect_intact_or_unverified(const core::DiagnosedRepair& answer, std::string_view prefix,
                                 const std::optional<std::string>& unread) {
    // Both parts are checked by ASSERT first, which returns on failure, so the dereferences below
    // only run when both are present.
    const auto& [diagnosis, outcome] = answer;
    ASSERT_TRUE(diagnosis);
    ASSERT_TRUE(outcome);
    if (!unread) {
        // A gtest failure message is only built when the check fails, so front() here is only read
        // when issues is non-empty.
        EXPECT_TRUE(diagnosis->issues.empty()) << diagnosis->issues.front().code;
        EXPECT_TRUE(outcome->healthy);
        return;
    }
    ASSERT_EQ(diagnosis->issues.size(), 1u) << diagnosis->issues.front().code;
    // For example, prefix "text" expects the code "text.unverified".
    EXPECT_EQ(diagnosis->issues[0].code, std::string(prefix) + ".unverified");
    EXPECT_EQ(diagnosis->issues[0].severity, core::Severity::Minor);
    EXPECT_EQ(diagnosis->issues[0].message, core::sentence(*unread));
    EXPECT_EQ(outcome->unverified, unread);
    EXPECT_TRUE(outcome->output.empty());
    EXPECT_FALSE(outcome->partial);
    EXPECT_FALSE(outcome->validated);
    EXPECT_FALSE(outcome->healthy);
    // The log must hold exactly two lines: the reason as a sentence, then the fixed line saying no
    // copy was written.
    EXPECT_EQ(outcome->log, (std::vector<std::string>{core::sentence(*unread), "Nessuna copia scritta."}));
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Throwing rather than returning empty bytes keeps a missing file from passing as an empty
    // input.
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // The default-constructed iterator is end of stream, so this reads every byte until EOF.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // One check after the write catches both a failed open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

int run(const std::string& command, std::string* out) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string buffer;
    char chunk[65536];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) buffer.append(chunk, n);
    const int status = pclose(pipe);
    // The output is handed over only after pclose, so it is complete; a null `out` drops it.
    if (out) *out = std::move(buffer);
    // -1 comes both from a popen failure and from a shell ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path testdata_dir() {
    // ORVANE_TESTDATA is used as given; otherwise XDG_CACHE_HOME/orvane-testdata, then
    // HOME/.cache/orvane-testdata, with "/" standing in when HOME is unset.
    if (const char* dir = std::getenv("ORVANE_TESTDATA")) return dir;
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) return std::filesystem::path(cache) / "orvane-testdata";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".cache" / "orvane-testdata";
}

long resident_kib() {
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    // The second field of statm is resident pages; a failed parse gives 0 rather than a half-read
    // value.
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    // With 4096-byte pages, 1000 resident pages give 1000 × 4 = 4000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_growth_kib(const std::function<void()>& work) {
    int channel[2];
    if (pipe(channel) != 0) return -1;
    // Running the work in a fresh child keeps the peak from being raised by memory the test
    // process had already touched.
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(channel[0]);
        const long before = resident_kib();
        work();
        rusage own{};
        getrusage(RUSAGE_SELF, &own);
        // ru_maxrss is the child's peak in KiB on Linux; subtracting what was resident at the
        // start leaves only what the work added.
        const long growth = own.ru_maxrss - before;
        // _exit skips destructors and exit handlers inherited from the parent; a short write gives
        // status 1.
        _exit(write(channel[1], &growth, sizeof growth) == sizeof growth ? 0 : 1);
    }
    // Closing the write end here lets read return early if the child dies without writing.
    close(channel[1]);
    long growth = -1;
    if (read(channel[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Any nonzero exit, including one the work forces itself, turns the result into -1.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : -1;
}

std::string wait_for_growing_temporary(const std::filesystem::path& dir, int child) {
    std::uintmax_t first = 0;
    for (;;) {
        siginfo_t info{};
        // WNOHANG keeps this from blocking and WNOWAIT leaves the child unreaped; a matching
        // si_pid means it has exited.
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == child)
            return {};
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().native();
            if (!core::fs::is_temporary_name(name)) continue;
            const std::uintmax_t size = std::filesystem::file_size(entry.path(), ec);
            if (ec || size == 0) continue;
            // `first` is the first nonzero size seen on any temporary name, so a later look at
            // size 8192 after a first 4096 returns that name.
            if (first == 0) first = size;
            if (size > first) return name;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

TempDir::TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so templ then holds the created path.
    std::string templ = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace orvane::test
