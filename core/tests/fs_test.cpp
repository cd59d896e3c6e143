/*
 * Tests the file-system layer: whole-file reads and writes, creating and listing folders, copying,
 * and writes through a Dir opened on a folder. error_text turns an error into its system text and
 * number and a success into "ok", so a single EXPECT_EQ covers both outcomes. The helpers here
 * build hard surroundings: a umask, a lowered file size limit, symlinks and fifos, a fanotify
 * permission watch that grows a file during a read, and forked children stopped or killed while
 * writing. names_in sorts what it finds, because directory order is unspecified.
 */
#include "fs.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "test_support.h"

namespace orvane::core::fs {
namespace {

using test::bytes;
using test::TempDir;

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().text(); }

std::vector<std::string> names_in(const Path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat so a symlink reports its own mode, and keeps only the permission and special bits.
std::uint32_t mode_of(const Path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the process umask for the life of the object.
struct Umask {
    // umask returns the previous mask, which the destructor puts back.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

// Writes past `bytes` fail with EFBIG (root included) while the object lives.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old);
        // Ignoring SIGXFSZ turns a write past the limit into an EFBIG error instead of ending the
        // process.
        old_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old;
        // Only the soft limit changes; the hard limit stays as it was.
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
    }
    rlimit old{};
    sighandler_t old_handler{};
};

TEST(Fs, ErrorsPrintTheSystemTextAndNumber) {
    // The text is the system's message followed by the errno number.
    EXPECT_EQ(OsError{ENOENT}.text(), "No such file or directory (os error 2)");
    TempDir dir;
    EXPECT_EQ(error_text(read_file(dir / "missing")), "No such file or directory (os error 2)");
    // Reading a directory fails with EISDIR rather than returning no bytes.
    EXPECT_EQ(error_text(read_file(dir.path())), "Is a directory (os error 21)");
    EXPECT_EQ(error_text(list_dir(dir / "missing")), "No such file or directory (os error 2)");
}

TEST(Fs, ReadAndWriteWholeFiles) {
    TempDir dir;
    const Bytes data = bytes({0, 1, 2, 0xFF, 0x0D, 0x0A});
    ASSERT_TRUE(write_file(dir / "a", data));
    EXPECT_EQ(read_file(dir / "a").value(), data);
    ASSERT_TRUE(write_file(dir / "a", bytes("xy")));  // truncates
    EXPECT_EQ(read_file(dir / "a").value(), bytes("xy"));
    // An empty buffer writes a file that reads back empty, not an error.
    ASSERT_TRUE(write_file(dir / "empty", {}));
    EXPECT_TRUE(read_file(dir / "empty").value().empty());
}

// The size that stat gives is only where reading starts: files larger than it (the kernel's, which
// say 0) and files of many pages come back whole.
TEST(Fs, ReadFileGivesEveryByteWhateverTheStatedSize) {
    for (const char* path : {"/proc/version", "/proc/self/maps", "/usr/share/common-licenses/GPL-3",
                             "/usr/share/go-1.19/src/image/testdata/video-001.png"}) {
        SCOPED_TRACE(path);
        // Read with ifstream, apart from read_file, to give the bytes expected.
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in);
        const Bytes expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(expected.empty());
        const auto got = read_file(path);
        ASSERT_TRUE(got);
        if (std::string_view(path) == "/proc/self/maps") {
            // Its content changes with every allocation: only the start is steady.
            EXPECT_GT(got->size(), 100u);
            // Only the first 64 bytes are compared; the rest may differ between the two reads.
            EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 64, got->begin()));
        } else {
            EXPECT_EQ(*got, expected);
        }
    }
}

TEST(Fs, ReadFileTakesTheSizeFoundAtOpenAndNoMore) {
    // The file doubles when its first read is about to start, after it was opened and measured: a
    // permission event holds the read until the file has grown.
    constexpr off_t kSize = off_t{64} << 20;
    TempDir dir;
    const Path path = dir / "growing";
    test::write_file(path, bytes("24 bytes of a small file"));
    // Truncate makes the file 64 MiB and sparse, so it takes almost no disk.
    ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
    // FAN_CLASS_CONTENT is needed for permission events; without the capability the test is
    // skipped.
    const int watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (watch < 0) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN: " << std::strerror(errno);
    // FAN_ACCESS_PERM holds each read of this file until the watcher answers it.
    ASSERT_EQ(::fanotify_mark(watch, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()), 0);
    std::atomic<bool> done{false};
    std::thread grower([&] {
        bool grown = false;
        while (!done) {
            pollfd p{watch, POLLIN, 0};
            // The 20 ms timeout lets the loop notice done once the read has finished.
            if (::poll(&p, 1, 20) <= 0) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                // Only the first event grows the file, to 128 MiB; later events are just allowed.
                if (!grown) grown = ::truncate(path.c_str(), 2 * kSize) == 0;
                // Every event must be answered with FAN_ALLOW and its descriptor closed, or the
                // read would stay blocked.
                const fanotify_response allow{event->fd, FAN_ALLOW};
                (void)!::write(watch, &allow, sizeof allow);
                ::close(event->fd);
            }
        }
    });
    const auto got = read_file(path);
    done = true;
    grower.join();
    ::close(watch);
    ASSERT_TRUE(got) << got.error().text();
    // The read returns the 64 MiB measured at open, although the file is 128 MiB by the time the
    // read runs.
    EXPECT_EQ(got->size(), static_cast<std::size_t>(kSize));
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(2 * kSize));
}

TEST(Fs, AFileThatMemoryCannotHoldIsRefusedBeforeItIsRead) {
    TempDir dir;
    const Path path = dir / "huge";
    test::write_file(path, bytes("x"));
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);  // a terabyte, sparse
    const auto got = read_file(path);
    ASSERT_FALSE(got);
    // The refusal comes from the size alone, before any byte is read, with ENOMEM and a message
    // that states the memory needed.
    EXPECT_EQ(got.error().code, ENOMEM);
    EXPECT_TRUE(got.error().text().starts_with("file troppo grande per la memoria disponibile: servono circa "))
        << got.error().text();
}

TEST(Fs, FifosAndDevicesAreNeverReadOrWrittenThrough) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Without a writer a blocking open or read would wait for ever.
    EXPECT_EQ(error_text(read_file(dir / "fifo")), "Invalid argument (os error 22)");
    EXPECT_FALSE(write_file(dir / "fifo", bytes("x")));
    EXPECT_FALSE(fs::copy_file(dir / "fifo", dir / "copy"));
    // /dev/zero never ends, so reading it is refused with EINVAL just like the fifo.
    EXPECT_EQ(error_text(read_file("/dev/zero")), "Invalid argument (os error 22)");
}

TEST(Fs, NewFilesAreCreatedExclusivelyAndNeverThroughALink) {
    TempDir dir;
    ASSERT_TRUE(write_new_file(dir / "n", bytes("one")));
    // A second exclusive create fails with EEXIST and leaves the first content in place.
    EXPECT_EQ(error_text(write_new_file(dir / "n", bytes("two"))), "File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "n").value(), bytes("one"));

    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "dangling").c_str()), 0);
    // A dangling symlink counts as an existing name: the create does not follow it, and its target
    // is not made.
    EXPECT_EQ(error_text(write_new_file(dir / "dangling", bytes("x"))), "File exists (os error 17)");
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(Fs, CreateDirAll) {
    TempDir dir;
    EXPECT_TRUE(create_dir_all(dir / "a/b/c"));
    EXPECT_TRUE(is_dir(dir / "a/b/c"));
    EXPECT_TRUE(create_dir_all(dir / "a/b/c"));  // existing is fine
    test::write_file(dir / "file", bytes("x"));
    // An existing file at the path gives EEXIST; a file used as a parent component gives ENOTDIR.
    EXPECT_EQ(error_text(create_dir_all(dir / "file")), "File exists (os error 17)");
    EXPECT_EQ(error_text(create_dir_all(dir / "file/sub")), "Not a directory (os error 20)");
}

TEST(Fs, ListDir) {
    TempDir dir;
    test::write_file(dir / "f", bytes("x"));
    ASSERT_TRUE(create_dir(dir / "d"));
    auto entries = list_dir(dir.path()).value();
    std::sort(entries.begin(), entries.end());
    // Entries come back as full paths under the listed folder.
    EXPECT_EQ(entries, (std::vector<Path>{dir / "d", dir / "f"}));
    EXPECT_EQ(error_text(list_dir(dir / "f")), "Not a directory (os error 20)");
}

TEST(Fs, CopyFileReplacesButNeverCopiesOntoItself) {
    TempDir dir;
    test::write_file(dir / "src", bytes("source"));
    test::write_file(dir / "dst", bytes("old content that is longer"));
    // A shorter source replaces a longer file completely, so the destination is truncated.
    ASSERT_TRUE(fs::copy_file(dir / "src", dir / "dst"));
    EXPECT_EQ(test::read_file(dir / "dst"), bytes("source"));

    // Copying a file onto itself, by the same name or through a hard link to the same inode,
    // succeeds and keeps the content instead of emptying it.
    ASSERT_TRUE(fs::copy_file(dir / "src", dir / "src"));
    ASSERT_EQ(::link((dir / "src").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_TRUE(fs::copy_file(dir / "hard", dir / "src"));
    EXPECT_EQ(test::read_file(dir / "src"), bytes("source"));
    EXPECT_EQ(error_text(fs::copy_file(dir / "missing", dir / "x")), "No such file or directory (os error 2)");
}

// Whatever has the copy's name is replaced by a new file; a link there is never written through.
TEST(Fs, ReplaceFileReplacesWhatHasTheNameAndNeverWritesThroughALink) {
    TempDir dir, elsewhere;
    test::write_file(elsewhere / "precious", bytes("keep me"));
    test::write_file(dir / "old", bytes("an older copy, longer than the new one"));
    ASSERT_EQ(::symlink((elsewhere / "precious").c_str(), (dir / "to-file").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere / "new").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "to-folder").c_str()), 0);
    const auto out = Dir::open(dir.path()).value();
    // Each name, whether missing, a file, or a symlink to a file, to nothing or to a folder, ends
    // as a regular file holding the copy.
    for (const char* name : {"fresh", "old", "to-file", "dangling", "to-folder"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(error_text(out.replace_file(name, bytes("copy"))), "ok");
        EXPECT_EQ(symlink_metadata(dir / name).value().type, FileType::Regular);
        EXPECT_EQ(test::read_file(dir / name), bytes("copy"));
    }
    // The link targets are untouched and nothing new appears where the links pointed.
    EXPECT_EQ(test::read_file(elsewhere / "precious"), bytes("keep me"));
    EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"precious"});
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "fresh", "old", "to-file", "to-folder"}));
}

TEST(Fs, ReplaceFileThatFailsLeavesTheOldEntryAndNoTemporaryFile) {
    TempDir dir;
    test::write_file(dir / "copy", bytes("old"));
    std::filesystem::create_directory(dir / "folder");
    const auto out = Dir::open(dir.path()).value();
    // Written whole, then refused by the rename.
    EXPECT_EQ(error_text(out.replace_file("folder", bytes("x"))), "Is a directory (os error 21)");
    {
        // Refused halfway through the write.
        const FileSizeLimit limit(4);
        // With the size limit at 4 bytes the write fails partway with EFBIG, for both replace_file
        // and write_new_file.
        EXPECT_EQ(error_text(out.replace_file("copy", bytes("longer than four bytes"))), "File too large (os error 27)");
        EXPECT_EQ(error_text(out.write_new_file("new", bytes("longer than four bytes"))), "File too large (os error 27)");
    }
    // After the three failures the old copy is intact and no temporary file is left in the folder.
    EXPECT_EQ(test::read_file(dir / "copy"), bytes("old"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy", "folder"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
}

// A termination signal that comes while a large copy is being written takes the unfinished file
// away, and still ends the process as the signal does.
TEST(Fs, ATerminationSignalDuringAWriteLeavesNoFileBehind) {
    // 512 MiB, large enough that the child is still writing when the signal reaches it.
    constexpr std::size_t kSize = std::size_t{512} << 20;
    // Zero pages that are never touched: the child writes half a gigabyte without holding it.
    void* zeros = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(zeros), kSize);
    struct Case {
        int signal;
        bool replace;  // replace_file or write_new_file
    };
    // Three termination signals with replace_file, and SIGTERM once more with write_new_file.
    for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}, Case{SIGTERM, false}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.replace ? ", replace" : ", new file"));
        TempDir dir;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child ends with exit code 0 after writing, so an end by signal shows the write was
        // cut short.
        if (child == 0) {
            const auto out = Dir::open(dir.path());
            if (out) (void)(c.replace ? out->replace_file("copy", data) : out->write_new_file("copy", data));
            ::_exit(0);
        }
        // The signal goes as soon as the file shows, well before half a gigabyte is written.
        bool seen = false;
        // Polls every 200 µs for up to 10000 rounds, about two seconds, until the file appears.
        for (int i = 0; i < 10000 && !seen; ++i) {
            seen = !std::filesystem::is_empty(dir.path());
            if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_TRUE(seen);
        ::kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished its write before the signal came";
        // The child must die by the very signal sent, and the folder must then be empty.
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
    ::munmap(zeros, kSize);
}

// A writer killed outright (SIGKILL: the OOM killer, a logout, a power cut) leaves a temporary and
// never a name that could pass for a finished copy. The next run in that folder removes that
// temporary; one whose writer is alive stays, and so does anything else of a like name.
TEST(Fs, AKilledWriterLeavesNoNameAndTheNextRunRemovesItsTemporary) {
    constexpr std::size_t kSize = std::size_t{512} << 20;
    void* zeros = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(zeros), kSize);
    TempDir dir, elsewhere;
    // These names resemble a writer's temporary but differ in length, letter case or leading dot,
    // or are a link or a folder, and every cleanup must leave them.
    test::write_file(dir / ".orvane-short.tmp", bytes("x"));
    test::write_file(dir / ".orvane-0123456789ABCDEF.tmp", bytes("x"));
    test::write_file(dir / "orvane-0123456789abcdef.tmp", bytes("x"));
    test::write_file(elsewhere / "target", bytes("x"));
    // A symlink with a temporary's name: cleanup must neither remove it nor touch its target.
    std::filesystem::create_symlink(elsewhere / "target", dir / ".orvane-0123456789abcdef.tmp");
    std::filesystem::create_directory(dir / ".orvane-fedcba9876543210.tmp");
    const std::vector<std::string> others = names_in(dir.path());

    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "new file");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto out = Dir::open(dir.path());
            if (out) (void)(replace ? out->replace_file("copy", data) : out->write_new_file("copy", data));
            ::_exit(0);
        }
        // Gives the name of the temporary the child is filling, or an empty string if the child
        // ended first.
        const std::string temp = test::wait_for_growing_temporary(dir.path(), child);
        EXPECT_FALSE(temp.empty()) << "no temporary was seen growing before the child ended";
        // Stopped, not gone: it still holds its temporary.
        ASSERT_EQ(::kill(child, SIGSTOP), 0);
        int status = 0;
        // WUNTRACED makes waitpid return as soon as the child has stopped.
        ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
        const auto later = Dir::open(dir.path()).value();
        // The writer is still alive, so its temporary is not stale and nothing is removed.
        EXPECT_EQ(later.remove_stale_temporaries(), 0u);
        EXPECT_TRUE(std::filesystem::exists(dir / temp));

        ASSERT_EQ(::kill(child, SIGKILL), 0);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        // The killed writer never renamed its temporary, so no file named copy exists.
        EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
        EXPECT_TRUE(std::filesystem::exists(dir / temp));
        // With its owner gone, exactly this one temporary is removed and the folder holds only the
        // lookalikes again.
        EXPECT_EQ(later.remove_stale_temporaries(), 1u);
        EXPECT_EQ(names_in(dir.path()), others);
    }
    EXPECT_EQ(test::read_file(elsewhere / "target"), bytes("x"));
    ::munmap(zeros, kSize);
}

TEST(Fs, NamesInAFolderAreSingleComponents) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    const auto out = Dir::open(dir / "sub").value();
    // Empty, dot, dot-dot and any name with a slash are refused with EINVAL by both writers.
    for (const char* name : {"", ".", "..", "../escape", "a/b", "/tmp/x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_text(out.write_new_file(name, bytes("x"))), "Invalid argument (os error 22)");
        EXPECT_EQ(error_text(out.replace_file(name, bytes("x"))), "Invalid argument (os error 22)");
    }
    // Nothing was created in sub or in its parent.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});
    EXPECT_TRUE(std::filesystem::is_empty(dir / "sub"));
}

// New files ask for the mode they are given; the umask still takes its part.
TEST(Fs, NewFilesTakeTheModeTheyAreGiven) {
    TempDir dir;
    const auto out = Dir::open(dir.path()).value();
    const Umask mask(022);
    // Under umask 022 the requested modes 0600 and 0640 come through unchanged.
    ASSERT_TRUE(out.write_new_file("private", bytes("x"), 0600));
    ASSERT_TRUE(out.replace_file("replaced", bytes("x"), 0640));
    ASSERT_TRUE(out.write_new_file("default", bytes("x")));
    ASSERT_TRUE(write_new_file(dir / "by-path", bytes("x")));
    EXPECT_EQ(mode_of(dir / "private"), 0600u);
    EXPECT_EQ(mode_of(dir / "replaced"), 0640u);
    // Without a mode, both the Dir writer and the path writer give 0644 under this umask.
    EXPECT_EQ(mode_of(dir / "default"), 0644u);
    EXPECT_EQ(mode_of(dir / "by-path"), 0644u);
    test::write_file(dir / "replaced", bytes("x"));
    // A replaced file takes the new mode, not the old file's.
    ASSERT_TRUE(out.replace_file("replaced", bytes("y"), 0604));
    EXPECT_EQ(mode_of(dir / "replaced"), 0604u);
    const Umask strict(077);
    ASSERT_TRUE(out.write_new_file("strict", bytes("x"), 0644));
    ASSERT_TRUE(out.replace_file("strict", bytes("x"), 0755));
    // Under umask 077 the 0755 asked for the replacement becomes 0700: 0755 with the group and
    // other bits cleared.
    EXPECT_EQ(mode_of(dir / "strict"), 0700u);
    // metadata reports the same permission bits as lstat.
    EXPECT_EQ(metadata(dir / "strict").value().permissions, 0700u);
}

TEST(Fs, CreateTakesOnlyARealFolder) {
    TempDir dir, elsewhere;
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "to-folder").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere / "made").c_str(), (dir / "dangling").c_str()), 0);
    test::write_file(dir / "file", bytes("x"));
    std::filesystem::create_directory(dir / "real");
    // A symlink or a non-directory as the last component is refused, with a trailing slash or
    // without.
    const std::pair<Path, std::string> cases[] = {
        {dir / "new/with/parents", "ok"},
        {dir / "real", "ok"},
        {dir / "real/", "ok"},
        {dir / "to-folder", "Not a directory (os error 20)"},
        {dir / "to-folder/", "Not a directory (os error 20)"},
        {dir / "dangling", "Not a directory (os error 20)"},
        {dir / "file", "File exists (os error 17)"},
        {dir / "file/sub", "Not a directory (os error 20)"},
        // Links before the last component are the path's own: followed.
        {dir / "to-folder/inner", "ok"},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        const auto made = Dir::create(path);
        EXPECT_EQ(error_text(made), want);
        if (made) {
            // path() gives back the path as passed, trailing slash included.
            EXPECT_EQ(made->path(), path);
        }
    }
    EXPECT_TRUE(is_dir(dir / "new/with/parents"));
    // Only the case with a link as a parent component created anything in the linked folder.
    EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{"inner"});
}

// The folder is resolved once: a link put at its path afterwards does not move where files go.
TEST(Fs, FilesGoIntoTheOpenedFolderWhateverItsPathLeadsToLater) {
    TempDir dir, elsewhere;
    // The Dir keeps the folder opened at create, so renaming the folder and putting a symlink at
    // its old path does not redirect later writes.
    const auto out = Dir::create(dir / "out").value();
    std::filesystem::rename(dir / "out", dir / "moved");
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "out").c_str()), 0);
    ASSERT_TRUE(out.write_new_file("a", bytes("1")));
    ASSERT_TRUE(out.replace_file("b", bytes("2")));
    EXPECT_EQ(names_in(dir / "moved"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace orvane::core::fs
