#include "fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "test_support.h"

namespace orvane::core::fs {
namespace {

using test::bytes;
using test::TempDir;

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().text(); }

TEST(Fs, ErrorsPrintTheSystemTextAndNumber) {
    EXPECT_EQ(OsError{ENOENT}.text(), "No such file or directory (os error 2)");
    TempDir dir;
    EXPECT_EQ(error_text(read_file(dir / "missing")), "No such file or directory (os error 2)");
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
    ASSERT_TRUE(write_file(dir / "empty", {}));
    EXPECT_TRUE(read_file(dir / "empty").value().empty());
}

// The size that stat gives is only where reading starts: files larger than it (the kernel's, which
// say 0) and files of many pages come back whole.
TEST(Fs, ReadFileGivesEveryByteWhateverTheStatedSize) {
    for (const char* path : {"/proc/version", "/proc/self/maps", "/usr/share/common-licenses/GPL-3",
                             "/usr/share/go-1.19/src/image/testdata/video-001.png"}) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in);
        const Bytes expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(expected.empty());
        const auto got = read_file(path);
        ASSERT_TRUE(got);
        if (std::string_view(path) == "/proc/self/maps") {
            // Its content changes with every allocation: only the start is steady.
            EXPECT_GT(got->size(), 100u);
            EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 64, got->begin()));
        } else {
            EXPECT_EQ(*got, expected);
        }
    }
}

TEST(Fs, FifosAndDevicesAreNeverReadOrWrittenThrough) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Without a writer a blocking open or read would wait for ever.
    EXPECT_EQ(error_text(read_file(dir / "fifo")), "Invalid argument (os error 22)");
    EXPECT_FALSE(write_file(dir / "fifo", bytes("x")));
    EXPECT_FALSE(fs::copy_file(dir / "fifo", dir / "copy"));
    EXPECT_EQ(error_text(read_file("/dev/zero")), "Invalid argument (os error 22)");
}

TEST(Fs, NewFilesAreCreatedExclusivelyAndNeverThroughALink) {
    TempDir dir;
    ASSERT_TRUE(write_new_file(dir / "n", bytes("one")));
    EXPECT_EQ(error_text(write_new_file(dir / "n", bytes("two"))), "File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "n").value(), bytes("one"));

    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "dangling").c_str()), 0);
    EXPECT_EQ(error_text(write_new_file(dir / "dangling", bytes("x"))), "File exists (os error 17)");
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(Fs, CreateDirAll) {
    TempDir dir;
    EXPECT_TRUE(create_dir_all(dir / "a/b/c"));
    EXPECT_TRUE(is_dir(dir / "a/b/c"));
    EXPECT_TRUE(create_dir_all(dir / "a/b/c"));  // existing is fine
    test::write_file(dir / "file", bytes("x"));
    EXPECT_EQ(error_text(create_dir_all(dir / "file")), "File exists (os error 17)");
    EXPECT_EQ(error_text(create_dir_all(dir / "file/sub")), "Not a directory (os error 20)");
}

TEST(Fs, ListDir) {
    TempDir dir;
    test::write_file(dir / "f", bytes("x"));
    ASSERT_TRUE(create_dir(dir / "d"));
    auto entries = list_dir(dir.path()).value();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<Path>{dir / "d", dir / "f"}));
    EXPECT_EQ(error_text(list_dir(dir / "f")), "Not a directory (os error 20)");
}

TEST(Fs, CopyFileReplacesButNeverCopiesOntoItself) {
    TempDir dir;
    test::write_file(dir / "src", bytes("source"));
    test::write_file(dir / "dst", bytes("old content that is longer"));
    ASSERT_TRUE(fs::copy_file(dir / "src", dir / "dst"));
    EXPECT_EQ(test::read_file(dir / "dst"), bytes("source"));

    ASSERT_TRUE(fs::copy_file(dir / "src", dir / "src"));
    ASSERT_EQ(::link((dir / "src").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_TRUE(fs::copy_file(dir / "hard", dir / "src"));
    EXPECT_EQ(test::read_file(dir / "src"), bytes("source"));
    EXPECT_EQ(error_text(fs::copy_file(dir / "missing", dir / "x")), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvane::core::fs
