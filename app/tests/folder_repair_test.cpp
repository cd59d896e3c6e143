/*
 * Tests the "repair_folder" command, and "repair_file" beside it, by building folders in temporary
 * directories and sending commands through the test call helpers. Each answer is dumped to text
 * and compared with an expected object built by item and folder_result, then the files written on
 * disk are checked. The expected counts add up to "total", and items are listed in name order.
 * Later tests cover a run killed while writing, symlinks at the output folder, copied permissions,
 * and a hostile tree whose snapshot, taken without following links, must not change outside the
 * allowed places. Some tests need python3, 7zz or zip.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "fs.h"

namespace orvane::app::test {
namespace {

namespace fsys = std::filesystem;

// One expected entry of an answer's "items". Tests compare the whole dump() text, so name, status
// and detail must match exactly.
Json item(const std::string& name, const std::string& status, const std::string& detail) {
    return Json{{"name", name}, {"status", status}, {"detail", detail}};
}

// Expected folder answer. In every expectation below, total equals the sum of the five status
// counts: 5 = 2+1+1+1+0 in the first test.
Json folder_result(const fsys::path& out_dir, int total, int recovered, int partial, int empty, int unsupported,
                   int failed, Json items) {
    return Json{{"out_dir", out_dir.string()}, {"total", total},
                {"recovered", recovered},      {"partial", partial},
                {"empty", empty},              {"unsupported", unsupported},
                {"failed", failed},            {"items", std::move(items)}};
}

// Lists only the immediate entries of dir, not recursively. The list is sorted so comparisons do
// not depend on directory iteration order.
std::vector<std::string> names_in(const fsys::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Five regular files and a subdirectory. The subdirectory is not counted, so total is 5.
TEST(RepairFolder, AnswerBesideTheSourceAndSecondRun) {
    TempDir dir;
    const fsys::path foto = dir / "Foto";
    fsys::create_directory(foto);
    write_file(foto / "b.txt", bytes("ciao\n"));
    // A UTF-16LE byte-order mark followed by 'A', expected to come back as the one-byte text "A"
    // with 90% confidence.
    write_file(foto / "A.txt", bytes({0xFF, 0xFE, 'A', 0}));
    write_file(foto / "mixed", bytes("quasi tutto leggibile \xFF fine"));
    write_file(foto / "ff", bytes({0xFF, 0xFF, 0xFF}));
    // An empty file counts as VUOTO and gets no copy.
    write_file(foto / "zero", {});
    fsys::create_directory(foto / "sub");

    const fsys::path out = dir / "Foto - recuperati";
    const Json want = folder_result(
        out, 5, 2, 1, 1, 1, 0,
        Json::array({item("A.txt", "RECUPERATO", "confidenza 90%"), item("b.txt", "RECUPERATO", "confidenza 100%"),
                     item("ff", "NON SUPPORTATO", "nessun motore per questo formato"),
                     item("mixed", "PARZIALE", "testo recuperato con possibili caratteri sostituiti"),
                     item("zero", "VUOTO", "file vuoto (0 byte)")}));
    // The first run writes the copies into "Foto - recuperati", which sits beside the source.
    EXPECT_EQ(value_of(call("repair_folder", Json{{"path", foto.string()}})).dump(), want.dump());
    // A null dest is answered like a missing one. This second run must give the same answer even
    // though the output folder already holds copies, because items are named by input, not by
    // copy.
    EXPECT_EQ(value_of(call("repair_folder", Json{{"path", foto.string()}, {"dest", nullptr}})).dump(), want.dump());
    EXPECT_EQ(read_file(out / "A.txt"), bytes("A"));
    EXPECT_EQ(read_file(out / "b.txt"), bytes("ciao\n"));
    // The name b.txt was taken by the first run, so the second run's copy gets the _2 suffix
    // before the extension.
    EXPECT_EQ(read_file(out / "b_2.txt"), bytes("ciao\n"));
    EXPECT_EQ(read_file(out / "mixed_2"), read_file(out / "mixed"));
    EXPECT_FALSE(fsys::exists(out / "zero"));
    // No b_3.txt shows that only the two runs above wrote copies.
    EXPECT_FALSE(fsys::exists(out / "b_3.txt"));
}

// A valid 25-megapixel picture of Paeth rows, 5000 x 5000 black pixels: some 75 KB whose check
// takes a good part of what a file of that size may cost.
void write_paeth_png(const fsys::path& path) {
    // Python builds an RGB 8-bit PNG (colour type 2). Each of the 5000 rows is filter byte 4
    // (Paeth) followed by 3*w zero bytes, compressed at level 9. This gives a small file that is
    // costly to check.
    const std::string script = R"(import struct, sys, zlib
w = h = 5000
raw = (b'\x04' + bytes(3 * w)) * h
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
png += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(png)
)";
    // ASSERT inside a void helper leaves only this helper. The calling test goes on and then fails
    // on a missing or invalid file.
    ASSERT_EQ(run("python3 -c " + shell_quote(script) + " " + shell_quote(path.string())), 0);
}

// Each file of a folder is answered as a file repair answers it, whatever the files before it
// cost: eight copies of a costly valid picture are all intact, as the first is alone.
TEST(RepairFolder, EachFileIsAnsweredAsItsFileRepairAnswersIt) {
    TempDir dir;
    const fsys::path in = dir / "Foto";
    fsys::create_directory(in);
    write_paeth_png(in / "foto-1.png");
    // foto-2 to foto-8 are byte-for-byte copies of foto-1.
    for (int i = 2; i <= 8; ++i) fsys::copy_file(in / "foto-1.png", in / ("foto-" + std::to_string(i) + ".png"));

    // The baseline must be healthy on its own, so any difference in the folder run comes from the
    // files checked before it.
    const Json alone = value_of(call("repair_file", Json{{"path", (in / "foto-1.png").string()}}));
    EXPECT_TRUE(alone["healthy"]) << alone.dump();
    const Json folder = value_of(call("repair_folder", Json{{"path", in.string()}}));
    Json want = Json::array();
    // Single-digit indices make name order equal number order, foto-1 to foto-8.
    for (int i = 1; i <= 8; ++i) want.push_back(item("foto-" + std::to_string(i) + ".png", "RECUPERATO", "confidenza 100%"));
    EXPECT_EQ(folder["items"].dump(), want.dump());
}

// A folder repair killed outright (SIGKILL) while it writes a copy leaves no file under a copy's
// name; the next run removes the killed run's temporary and gives the copy its own name, not "_2".
TEST(RepairFolder, AKilledRunLeavesNoCopyUnderAFinishedName) {
    TempDir dir;
    const fsys::path in = dir / "Testi", out = dir / "Testi - recuperati";
    fsys::create_directory(in);
    // 64 << 20 = 67,108,864 bytes. The file is large enough that writing its copy lasts long
    // enough to be interrupted.
    constexpr std::size_t kSize = std::size_t{64} << 20;
    write_large_text(in / "a-text.txt", kSize);
    // The child tool reads one JSON command per line, so the trailing newline is needed. A pid
    // above zero means it started.
    const int child = start_tool(Json{{"cmd", "repair_folder"}, {"args", {{"path", in.string()}}}}.dump() + "\n");
    ASSERT_GT(child, 0);
    ASSERT_TRUE(kill_while_writing(child, out)) << "the run ended before its copy was seen being written";
    const auto left = names_in(out);
    // Exactly one entry must be left, and it must be a temporary name, never the finished name
    // a-text.txt.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(core::fs::is_temporary_name(left[0])) << left[0];

    // This run must clear the leftover temporary. Otherwise the copy would be reported under a
    // different name or two entries would remain.
    const Json again = value_of(call("repair_folder", Json{{"path", in.string()}}));
    EXPECT_EQ(again["items"].dump(), Json::array({item("a-text.txt", "RECUPERATO", "confidenza 100%")}).dump());
    EXPECT_EQ(names_in(out), std::vector<std::string>{"a-text.txt"});
    // The full 64 MiB must be written, not a truncated copy.
    EXPECT_EQ(fsys::file_size(out / "a-text.txt"), kSize);
}

TEST(RepairFolder, DestinationAndNamesWithoutALastComponent) {
    TempDir dir;
    fsys::create_directories(dir / "src" / "inner");
    write_file(dir / "src" / "a.txt", bytes("x\n"));
    // Neither "new" nor "dest" exists yet. The run must create the whole chain.
    const fsys::path dest = dir / "new" / "dest";
    Json got = value_of(call("repair_folder", Json{{"path", (dir / "src").string()}, {"dest", dest.string()}}));
    // With a dest, out_dir is dest / "<source folder name> - recuperati".
    EXPECT_EQ(got["out_dir"], (dest / "src - recuperati").string());
    EXPECT_EQ(read_file(dest / "src - recuperati" / "a.txt"), bytes("x\n"));

    // "src/inner/.." names src itself but has no last component.
    got = value_of(call("repair_folder", Json{{"path", (dir / "src" / "inner" / "..").string()}}));
    // A path ending in ".." has no last component, so the fallback name "cartella" is used.
    // out_dir is appended to the path as given, without normalising it.
    EXPECT_EQ(got["out_dir"], (dir / "src" / "inner" / ".." / "cartella - recuperati").string());
    // Only a.txt counts. The inner directory is skipped, and the first run's output lives under
    // dest, not inside src.
    EXPECT_EQ(got["total"], 1);
    EXPECT_TRUE(fsys::is_directory(dir / "src" / "cartella - recuperati"));
}

TEST(RepairFolder, EmptyFolder) {
    TempDir dir;
    fsys::create_directory(dir / "vuota");
    EXPECT_EQ(value_of(call("repair_folder", Json{{"path", (dir / "vuota").string()}})).dump(),
              folder_result(dir / "vuota - recuperati", 0, 0, 0, 0, 0, 0, Json::array()).dump());
    EXPECT_TRUE(fsys::is_directory(dir / "vuota - recuperati"));
}

// Archives that common tools write, encrypted or in methods no library here decodes, and one of
// them cut short: each answered in the folder as the file repair answers it.
TEST(RepairFolder, ArchivesNotReadHereAnswerAsTheFileRepairDoes) {
    // Skips the test unless both archivers are installed.
    ORVANE_REQUIRE_PATH("/usr/bin/7zz");
    ORVANE_REQUIRE_PATH("/usr/bin/zip");
    TempDir dir;
    const fsys::path in = dir / "archivi";
    fsys::create_directory(in);
    std::string text;
    // Lines of differing numbers, so every archive holds real compressed content.
    for (int i = 0; i < 3000; ++i) text += "riga " + std::to_string(i * 7919 % 10007) + "\n";
    write_file(dir / "a.txt", bytes(text));
    const std::string cd = "cd " + shell_quote(dir.path().string()) + " && ";
    // The same a.txt is stored with three methods the checker cannot decode, one it can (LZMA),
    // and two kinds of encryption (AES and ZipCrypto).
    ASSERT_EQ(std::system((cd + "7zz a -tzip -mm=LZMA archivi/lzma.zip a.txt >/dev/null && "
                           "7zz a -tzip -mm=Deflate64 archivi/deflate64.zip a.txt >/dev/null && "
                           "7zz a -tzip -mm=PPMd archivi/ppmd.zip a.txt >/dev/null && "
                           "7zz a -tzip -pSegreto1 -mem=AES256 archivi/aes.zip a.txt >/dev/null && "
                           "zip -q -X -e -P Segreto1 archivi/zipcrypto.zip a.txt")
                              .c_str()),
              0);
    // The AES archive without its directory and end record.
    const Bytes aes = read_file(in / "aes.zip");
    // The end-of-central-directory record is 22 bytes when there is no archive comment. Its
    // central-directory offset starts 6 bytes before the end. Only the low three bytes are read,
    // which holds for offsets under 16 MiB.
    const std::size_t directory = aes[aes.size() - 6] | (aes[aes.size() - 5] << 8) | (aes[aes.size() - 4] << 16);
    // Cutting at that offset keeps only the local records, with no central directory and no end
    // record.
    write_file(in / "aes-cut.zip", Bytes(aes.begin(), aes.begin() + static_cast<std::ptrdiff_t>(directory)));

    const std::string encrypted = "contenuto non verificato: 1 voce cifrata, illeggibile senza password";
    const auto method = [](const std::string& name) {
        return "contenuto non verificato: 1 voce compressa con " + name + ", che qui non si decodifica";
    };
    // Capitalises the first character and adds a full stop, as the answer's messages do. It needs
    // a non-empty why.
    const auto sentence = [](std::string why) {
        why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
        return why + ".";
    };
    // The full expected repair_file answer for an archive whose content cannot be verified: ok,
    // confidence 0, nothing saved and not healthy.
    const auto not_verified = [&](const std::string& why) {
        return Json{{"ok", true}, {"format", "ZIP"},
                    {"issues", Json::array({Json{{"severity", "MINORE"}, {"code", "zip.unverified"}, {"message", sentence(why)}}})},
                    {"confidence", 0}, {"validated", false}, {"partial", nullptr}, {"saved_to", nullptr},
                    {"log", Json::array({sentence(why), "Nessuna copia scritta."})}, {"error", nullptr}, {"healthy", false}};
    };
    const fsys::path single = dir / "singoli";
    const auto repair = [&](const std::string& name) {
        return value_of(call("repair_file", Json{{"path", (in / name).string()}, {"dest", single.string()}}));
    };
    EXPECT_EQ(repair("deflate64.zip").dump(), not_verified(method("Deflate64")).dump());
    EXPECT_EQ(repair("ppmd.zip").dump(), not_verified(method("PPMd")).dump());
    EXPECT_EQ(repair("aes.zip").dump(), not_verified(encrypted).dump());
    EXPECT_EQ(repair("zipcrypto.zip").dump(), not_verified(encrypted).dump());
    // LZMA is decoded here, so that archive checks as healthy.
    EXPECT_EQ(repair("lzma.zip")["healthy"], true);
    const Json cut = repair("aes-cut.zip");
    // The rebuilt copy goes into the fixed output folder under dest, named with ".orvane" before
    // the extension.
    const fsys::path cut_copy = single / "Orvane - recuperati" / "aes-cut.orvane.zip";
    EXPECT_EQ(cut["saved_to"], cut_copy.string()) << cut.dump();
    EXPECT_EQ(cut["validated"], false);
    EXPECT_EQ(cut["partial"], nullptr);
    // The log reports the rebuild from one local record and the encrypted entry that could not be
    // verified.
    EXPECT_EQ(cut["log"], Json::array({"Trovati 1 record locali; ricostruisco central directory ed EOCD.",
                                       "Archivio riapribile; 0 di 1 voci verificate.", sentence(encrypted)}));
    // 7zz testing with the password must succeed, proving the rebuilt archive is a valid ZIP.
    EXPECT_EQ(std::system(("7zz t -pSegreto1 " + shell_quote(cut_copy.string()) + " >/dev/null").c_str()), 0);

    const Json all = value_of(call("repair_folder", Json{{"path", in.string()}}));
    const fsys::path out = dir / "archivi - recuperati";
    // In the folder, the rebuilt cut archive counts as PARZIALE with the encryption reason as
    // detail. The four unreadable intact archives count as NON SUPPORTATO and only lzma.zip as
    // RECUPERATO.
    EXPECT_EQ(all.dump(), folder_result(out, 6, 1, 1, 0, 4, 0,
                                        Json::array({item("aes-cut.zip", "PARZIALE", encrypted),
                                                      item("aes.zip", "NON SUPPORTATO", encrypted),
                                                      item("deflate64.zip", "NON SUPPORTATO", method("Deflate64")),
                                                      item("lzma.zip", "RECUPERATO", "confidenza 100%"),
                                                      item("ppmd.zip", "NON SUPPORTATO", method("PPMd")),
                                                      item("zipcrypto.zip", "NON SUPPORTATO", encrypted)}))
                              .dump());
    // The folder's copy of the cut archive is byte-identical to the single-file repair's copy.
    EXPECT_EQ(read_file(out / "aes-cut.zip"), read_file(cut_copy));
}

TEST(RepairFolder, Rejections) {
    TempDir dir;
    // The rejection carries the operating system's error text and code.
    EXPECT_EQ(rejection_of(call("repair_folder", Json{{"path", (dir / "missing").string()}})),
              "Impossibile elaborare la cartella: No such file or directory (os error 2)");
    // The output folder is made before the missing source is noticed, and it is left empty.
    // is_empty would throw if it did not exist.
    EXPECT_TRUE(fsys::is_empty(dir / "missing - recuperati"));

    write_file(dir / "file", bytes("x"));
    // A regular file as the source is refused with ENOTDIR.
    EXPECT_EQ(rejection_of(call("repair_folder", Json{{"path", (dir / "file").string()}})),
              "Impossibile elaborare la cartella: Not a directory (os error 20)");

    fsys::create_directory(dir / "src");
    write_file(dir / "blocker", bytes("a file where the destination should be"));
    // A regular file where the destination folder should be is refused the same way.
    EXPECT_EQ(rejection_of(call("repair_folder", Json{{"path", (dir / "src").string()}, {"dest", (dir / "blocker").string()}})),
              "Impossibile elaborare la cartella: Not a directory (os error 20)");
}

// A link at "{folder} - recuperati" is refused, whatever it leads to; nothing is made there.
TEST(RepairFolder, OutputFolderThatIsALinkIsRefused) {
    TempDir dir, elsewhere;
    fsys::create_directory(dir / "Foto");
    write_file(dir / "Foto" / "a.txt", bytes({0xFF, 0xFE, 'A', 0}));
    fsys::create_directory(dir / "dest");
    // One link leads to an existing directory and the other to a missing path. Both must be
    // refused.
    const std::pair<fsys::path, fsys::path> links[] = {
        {dir / "Foto - recuperati", elsewhere.path()},
        {dir / "dest" / "Foto - recuperati", elsewhere / "missing"},
    };
    for (const auto& [link, target] : links) fsys::create_symlink(target, link);
    EXPECT_EQ(rejection_of(call("repair_folder", Json{{"path", (dir / "Foto").string()}})),
              "Impossibile elaborare la cartella: Not a directory (os error 20)");
    EXPECT_EQ(rejection_of(call("repair_folder", Json{{"path", (dir / "Foto").string()}, {"dest", (dir / "dest").string()}})),
              "Impossibile elaborare la cartella: Not a directory (os error 20)");
    // Nothing may be written through either link.
    EXPECT_TRUE(fsys::is_empty(elsewhere.path()));
    // The links themselves are left pointing where they did.
    for (const auto& [link, target] : links) EXPECT_EQ(fsys::read_symlink(link), target);
}

TEST(RepairFolder, CopiesTakeTheInputsPermissions) {
    TempDir dir;
    fsys::create_directory(dir / "src");
    write_file(dir / "src" / "privato.txt", bytes({0xFF, 0xFE, 'A', 0}));
    ASSERT_EQ(::chmod((dir / "src" / "privato.txt").c_str(), 0600), 0);
    // Under umask 022 a newly created file would get 0644. Only a copy of the input's mode gives
    // 0600 here.
    const mode_t old_mask = ::umask(022);
    const Json got = value_of(call("repair_folder", Json{{"path", (dir / "src").string()}}));
    ::umask(old_mask);
    EXPECT_EQ(got["recovered"], 1);
    EXPECT_EQ(fsys::status(dir / "src - recuperati" / "privato.txt").permissions(), fsys::perms(0600));
}

// What a tree holds, seen without following any link: kind, mode, content or link target, and
// change time, per relative path.
struct Entry {
    // 'f' file, 'd' directory, 'p' FIFO, 'l' link, '?' anything else, such as a device.
    char kind;
    std::uint32_t mode;
    std::string data;
    std::int64_t mtime_ns;
    // The defaulted equality compares all four fields, so any change of kind, mode, content or
    // time counts as a change.
    bool operator==(const Entry&) const = default;
};

Entry entry_of(const fsys::path& path) {
    // lstat describes a link itself rather than its target, so dangling and looping links can be
    // recorded.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits, dropping the file-type bits.
    Entry e{'?', static_cast<std::uint32_t>(st.st_mode & 07777), "",
            st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    // Only regular files are read. FIFOs and devices are never opened, so nothing blocks.
    if (S_ISREG(st.st_mode)) e = {'f', e.mode, text_of(read_file(path)), e.mtime_ns};
    if (S_ISDIR(st.st_mode)) e.kind = 'd';
    if (S_ISFIFO(st.st_mode)) e.kind = 'p';
    // A link's data is its target text, so repointing a link shows up as a change.
    if (S_ISLNK(st.st_mode)) e = {'l', e.mode, fsys::read_symlink(path).native(), e.mtime_ns};
    return e;
}

void add_tree(const fsys::path& dir, const std::string& prefix, std::map<std::string, Entry>& tree) {
    for (const auto& e : fsys::directory_iterator(dir)) {
        const std::string name = prefix + e.path().filename().native();
        const Entry entry = entry_of(e.path());
        tree.emplace(name, entry);
        // Only real directories are entered. Links to directories have kind 'l' and are not
        // followed, which keeps loops and "up" from recursing.
        if (entry.kind == 'd') add_tree(e.path(), name + "/", tree);
    }
}

std::map<std::string, Entry> snapshot(const fsys::path& root) {
    // The root itself is recorded under ".", so a change of its mode or time is also caught.
    std::map<std::string, Entry> tree{{".", entry_of(root)}};
    add_tree(root, "", tree);
    return tree;
}

// A folder left by someone else: links leading in and out, loops, FIFOs, a device, names with a
// line feed and with bytes that are not UTF-8, and links waiting at the copies' names and at the
// output folder's. Through both repair commands, with and without a destination: no input
// changes, nothing is made outside the input's folder and the destination, and in the input's
// folder only copies appear.
TEST(RepairFolder, HostileFolderChangesNothingOutside) {
    TempDir root;
    const fsys::path in = root / "in", outside = root / "outside", dest = root / "dest";
    // UTF-16LE "ok" with a byte-order mark, so every repaired copy decodes to "ok".
    const Bytes damaged = bytes({0xFF, 0xFE, 'o', 0, 'k', 0});
    fsys::create_directories(outside / "dir");
    fsys::create_directories(outside / "autostart");
    fsys::create_directories(in / "sub");
    fsys::create_directories(dest);
    write_file(outside / "important.txt", damaged);
    write_file(outside / "secret.txt", damaged);
    ASSERT_EQ(::chmod((outside / "secret.txt").c_str(), 0600), 0);
    write_file(outside / "dir" / "x.txt", damaged);
    ASSERT_EQ(::mkfifo((outside / "fifo").c_str(), 0600), 0);
    // Names include a line feed, bytes that are not UTF-8, and a file inside a subfolder that the
    // folder run must not count.
    for (const char* name : {"report.txt", "notes.desktop", "riga\nnuova.txt", "caf\xe9\xff.txt", "sub/inner.txt"})
        write_file(in / name, damaged);
    write_file(in / "private.txt", damaged);
    ASSERT_EQ(::chmod((in / "private.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0644), 0);
    // Some links sit at the names copies would take and point outside, so writing through them
    // would alter outside files. Others lead to a FIFO, a device, loops, the folder itself and its
    // parent.
    const std::pair<const char*, fsys::path> links[] = {
        {"report.orvane.txt", "../outside/important.txt"},
        {"notes.orvane.desktop", outside / "autostart" / "evil.desktop"},
        {"link-out.orvane", "../outside/dir/made-by-link"},
        {"link-out", "../outside/important.txt"},
        {"link-secret", outside / "secret.txt"},
        {"link-dir", "../outside/dir"},
        {"link-in", "report.txt"},
        {"link-fifo", outside / "fifo"},
        {"link-zero", "/dev/zero"},
        {"loop-a", "loop-b"},
        {"loop-b", "loop-a"},
        {"self", "self"},
        {"up", ".."},
        {"dot", "."},
    };
    for (const auto& [name, target] : links) fsys::create_symlink(target, in / name);
    // The default output folder name is a link to a directory outside.
    fsys::create_symlink(outside / "dir", root / "in - recuperati");

    const auto before = snapshot(root.path());
    std::vector<fsys::path> inputs;
    for (const auto& e : fsys::directory_iterator(in)) inputs.push_back(e.path());
    std::sort(inputs.begin(), inputs.end());

    // Without a dest, the linked output folder is refused.
    EXPECT_EQ(rejection_of(call("repair_folder", Json{{"path", in.string()}})),
              "Impossibile elaborare la cartella: Not a directory (os error 20)");
    const Json folder = value_of(call("repair_folder", Json{{"path", in.string()}, {"dest", dest.string()}}));
    EXPECT_EQ(folder["out_dir"], (dest / "in - recuperati").string());
    // Every file that can be read through its links, and nothing else.
    std::vector<std::string> names;
    for (const auto& item : folder["items"]) names.push_back(item["name"]);
    // Each invalid byte in a name appears as U+FFFD in the answer. Only links that end at a
    // regular file are listed. Dangling links, loops, FIFOs, directories and /dev/zero are left
    // out.
    EXPECT_EQ(names, (std::vector<std::string>{"caf\xef\xbf\xbd\xef\xbf\xbd.txt", "link-in", "link-out", "link-secret",
                                               "notes.desktop", "private.txt", "report.orvane.txt",
                                               "report.txt", "riga\nnuova.txt"}))
        << folder.dump();

    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        // Every entry, whatever it is, must get an object answer from the single-file repair, with
        // and without dest.
        EXPECT_TRUE(value_of(call("repair_file", Json{{"path", input.string()}})).is_object());
        EXPECT_TRUE(value_of(call("repair_file", Json{{"path", input.string()}, {"dest", dest.string()}})).is_object());
    }

    const auto after = snapshot(root.path());
    for (const auto& [path, entry] : before) {
        if (path == "dest" || path.starts_with("dest/")) continue;
        SCOPED_TRACE(path);
        // Entries under a copy's name may be replaced, and "in" gains the copies, so neither is
        // compared.
        const bool copy_name = path.starts_with("in/") && path.find(".orvane") != std::string::npos;
        const bool in_folder = path == "in";  // gains the copies
        if (copy_name || in_folder) continue;
        ASSERT_TRUE(after.contains(path));
        EXPECT_TRUE(after.at(path) == entry) << "changed";
    }
    for (const auto& [path, entry] : after) {
        if (path == "dest" || path.starts_with("dest/")) continue;
        SCOPED_TRACE(path);
        // Old entries may stay only if they are not under a copy name. Every other entry is new or
        // replaced and is checked below.
        if (before.contains(path) && !(path.starts_with("in/") && path.find(".orvane") != std::string::npos)) continue;
        // New, or a link at a copy's name now replaced: a copy beside its input, and only that.
        EXPECT_TRUE(path.starts_with("in/") && path.find('/', 3) == std::string::npos);
        EXPECT_NE(path.find(".orvane"), std::string::npos);
        EXPECT_EQ(entry.kind, 'f');
    }
    // The link that stood at this copy name now is a real file holding the decoded text, while
    // outside/important.txt stayed as it was.
    EXPECT_EQ(after.at("in/report.orvane.txt").data, "ok");
    EXPECT_EQ(after.at("in/private.orvane.txt").mode, 0600u);
    // This copy takes the mode of secret.txt, reached through the link, so group and others get no
    // access.
    EXPECT_EQ(after.at("in/link-secret.orvane").mode & 077, 0u);
}

}  // namespace
}  // namespace orvane::app::test
