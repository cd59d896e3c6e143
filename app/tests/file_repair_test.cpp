/*
 * Tests the repair_file command end to end, mostly through call in-process, comparing each whole
 * answer with one built by result from its ten fields. The cases cover where the copy goes (beside
 * the input as name.orvane.ext, or under "Orvane - recuperati" in a destination), replacing an
 * older copy, partial recovery, intact input, gzip content larger than a memory limit run through
 * the command tool, a run killed while writing, unreadable paths, copies that cannot be written,
 * links at the copy's or folder's name, permissions, read-only destinations, names that are not
 * UTF-8, compound files and truncated PNGs. names_in lists a folder afterwards to show nothing
 * else was written or left behind.
 */
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "batch.h"
#include "dispatch.h"
#include "engine.h"
#include "fs.h"
#include "hostile/streams.h"

namespace orvane::app::test {
namespace {

namespace fsys = std::filesystem;

// The single log line of an input judged intact, as IntactFileWritesNothing shows.
const std::string kIntactLine = "File già integro: si apre correttamente, nessuna riparazione necessaria.";
// The log line that accompanies each copy saved from the two-byte-per-character inputs used in
// these tests.
const std::string kUtf16Line = "File di testo integro; salvata una copia normalizzata in UTF-8.";

Json repair(const fsys::path& path) { return value_of(call("repair_file", Json{{"path", path.string()}})); }

// Passing dest null gives the same answer as leaving the key out, as the first test checks.
Json repair(const fsys::path& path, Json dest) {
    return value_of(call("repair_file", Json{{"path", path.string()}, {"dest", std::move(dest)}}));
}

Json result(bool ok, std::string format, Json issues, int confidence, bool validated, Json partial, Json saved_to,
            Json log, Json error, bool healthy) {
    return Json{{"ok", ok},         {"format", format},     {"issues", issues},     {"confidence", confidence},
                {"validated", validated}, {"partial", partial}, {"saved_to", saved_to}, {"log", log},
                {"error", error},   {"healthy", healthy}};
}

// An unreadable input gives only the error text, the prefix followed by the operating system's
// reason; every other field is empty, zero or false.
Json unreadable(const std::string& why) {
    return result(false, "", Json::array(), 0, false, nullptr, nullptr, Json::array(),
                  "Impossibile leggere il file: " + why, false);
}

// Sorted, so the expected lists do not depend on the order the folder is read in.
std::vector<std::string> names_in(const fsys::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Comparing serialized text prints both whole answers when they differ.
void expect_same(const Json& got, const Json& want) { EXPECT_EQ(got.dump(), want.dump()); }

TEST(RepairFile, RepairedCopyBesideTheInputAndOverwrittenNextTime) {
    TempDir dir;
    // The assertion after the repair shows the copy made from these bytes holds exactly "AB".
    const Bytes utf16 = bytes({0xFF, 0xFE, 'A', 0, 'B', 0});
    write_file(dir / "nota.txt", utf16);
    const Json want = result(true, "sconosciuto", Json::array(), 90, true, nullptr, (dir / "nota.orvane.txt").string(),
                             Json::array({kUtf16Line}), nullptr, false);
    expect_same(repair(dir / "nota.txt"), want);
    EXPECT_EQ(read_file(dir / "nota.orvane.txt"), bytes("AB"));
    // The older copy is longer than "AB", so reading exactly "AB" afterwards proves the copy was
    // replaced, not overwritten in place with a tail left over.
    write_file(dir / "nota.orvane.txt", bytes("an older copy that is longer"));
    expect_same(repair(dir / "nota.txt", nullptr), want);
    EXPECT_EQ(read_file(dir / "nota.orvane.txt"), bytes("AB"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"nota.orvane.txt", "nota.txt"}));
    // The input itself is never modified.
    EXPECT_EQ(read_file(dir / "nota.txt"), utf16);
}

TEST(RepairFile, PartialRecoveryKeepsIssuesAndPartialText) {
    TempDir dir;
    // One 0xFF in otherwise plain text gives the issue text.encoding_unknown, confidence 50 and a
    // partial note; an input without an extension gets a copy named LEGGIMI.orvane.
    write_file(dir / "LEGGIMI", bytes("quasi tutto leggibile \xFF fine"));
    const Json issue = {{"severity", "GRAVE"},
                        {"code", "text.encoding_unknown"},
                        {"message", "Codifica del testo non riconosciuta: possibile corruzione."}};
    expect_same(repair(dir / "LEGGIMI"),
                result(true, "sconosciuto", Json::array({issue}), 50, true,
                       "testo recuperato con possibili caratteri sostituiti", (dir / "LEGGIMI.orvane").string(),
                       Json::array({"Codifica non riconosciuta: testo estratto in UTF-8 (alcuni caratteri potrebbero "
                                    "essere stati sostituiti)."}),
                       nullptr, false));
}

TEST(RepairFile, IntactFileWritesNothing) {
    TempDir dir;
    write_file(dir / "a.txt", bytes("ciao\n"));
    // An intact file answers healthy with confidence 100 and saved_to null, and the folder check
    // below shows no copy was written.
    expect_same(repair(dir / "a.txt"), result(true, "sconosciuto", Json::array(), 100, true, nullptr, nullptr,
                                              Json::array({kIntactLine}), nullptr, true));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.txt"});
}

// Content past what memory can hold, on a machine that gives the command 1.5 GiB: a whole stream
// is intact all the same, its check keeping none of the content; a damaged one is not verified,
// with the reason and no copy, never a file without recoverable data. Three members of a gigabyte
// of zeros each, in 3 MB.
TEST(RepairFile, GzipContentPastTheMemoryCapGivesNoCopy) {
    TempDir dir;
    const fsys::path source = dir / "zeri";
    fsys::create_directory(source);
    Bytes members;
    // Three members, each the compression of 1 << 30 zero bytes, so 3 × 1073741824 = 3221225472
    // bytes once decompressed.
    for (int i = 0; i < 3; ++i) {
        const Bytes member = core::hostile::gzip_of_zeros(std::uint64_t{1} << 30);
        members.insert(members.end(), member.begin(), member.end());
    }
    write_file(source / "intero.gz", members);
    // Cutting the tail makes the stream truncated, which the answer below reports as
    // gzip.truncated.
    members.resize(members.size() - 4);  // the last member's length is missing
    write_file(source / "zeri.gz", members);

    const auto request = [](const std::string& cmd, const fsys::path& path) {
        return Json{{"cmd", cmd}, {"args", {{"path", path.string()}}}}.dump() + "\n";
    };
    // The tool runs in a shell with ulimit -v 1572864, which is 1572864 KiB, that is 1.5 GiB of
    // address space: less than the 3221225472 bytes a copy would need to keep in memory.
    const std::string answers =
        run_tool(request("repair_file", source / "intero.gz") + request("repair_file", source / "zeri.gz") +
                     request("repair_folder", source),
                 "ulimit -v 1572864;");
    std::istringstream lines(answers);
    std::string line;
    std::vector<Json> values;
    while (std::getline(lines, line)) values.push_back(Json::parse(line).at("value"));
    ASSERT_EQ(values.size(), 3u) << answers;

    expect_same(values[0], result(true, "GZIP", Json::array(), 100, true, nullptr, nullptr,
                                  Json::array({kIntactLine}), nullptr, true));

    // The text starts one letter in, because the file log adds "C" and the folder item adds "c" in
    // front of the same wording; the amount that remains varies, so only the prefix is compared.
    const std::string why =
        "ontenuto decompresso troppo grande per la memoria disponibile: 3221225472 byte da tenere in memoria per la "
        "copia, ne restano ";
    const Json& cut = values[1];
    EXPECT_EQ(cut["issues"].dump(),
              Json::array({{{"severity", "GRAVE"},
                            {"code", "gzip.truncated"},
                            {"message", "Flusso GZIP troncato: il contenuto si recupera fino al punto di rottura."}}})
                  .dump());
    EXPECT_EQ(cut["ok"], true);
    // The truncated stream keeps ok true but gives confidence 0, no partial text and no copy.
    EXPECT_EQ(cut["confidence"], 0);
    EXPECT_EQ(cut["validated"], false);
    EXPECT_EQ(cut["partial"], nullptr);
    EXPECT_EQ(cut["saved_to"], nullptr);
    EXPECT_EQ(cut["healthy"], false);
    ASSERT_EQ(cut["log"].size(), 2u) << cut.dump();
    EXPECT_TRUE(cut["log"][0].get<std::string>().starts_with("C" + why)) << cut.dump();
    EXPECT_EQ(cut["log"][1], "Nessuna copia scritta.");
    EXPECT_EQ(names_in(source), (std::vector<std::string>{"intero.gz", "zeri.gz"}));

    const Json& folder = values[2];
    // The folder repair counts the whole stream as recovered and the truncated one as unsupported,
    // with the same memory reason in its detail.
    EXPECT_EQ(folder["recovered"], 1);
    EXPECT_EQ(folder["unsupported"], 1);
    ASSERT_EQ(folder["items"].size(), 2u) << folder.dump();
    EXPECT_EQ(folder["items"][0].dump(),
              Json({{"name", "intero.gz"}, {"status", "RECUPERATO"}, {"detail", "confidenza 100%"}}).dump());
    EXPECT_EQ(folder["items"][1]["name"], "zeri.gz");
    EXPECT_EQ(folder["items"][1]["status"], "NON SUPPORTATO");
    EXPECT_TRUE(folder["items"][1]["detail"].get<std::string>().starts_with("c" + why)) << folder.dump();
    // The whole file's copy alone.
    EXPECT_EQ(names_in(dir / "zeri - recuperati"), std::vector<std::string>{"intero.gz"});
}

// A file repair killed outright (SIGKILL) while it writes its copy leaves only a hidden temporary,
// never the copy's name; the next run in that folder removes it.
TEST(RepairFile, TheNextRunRemovesTheTemporaryOfAKilledOne) {
    TempDir dir;
    // A damaged 64 MiB text makes the copy take long enough to be caught while it is being
    // written.
    write_large_text(dir / "big.txt", std::size_t{64} << 20, true);
    const int child =
        start_tool(Json{{"cmd", "repair_file"}, {"args", {{"path", (dir / "big.txt").string()}}}}.dump() + "\n");
    ASSERT_GT(child, 0);
    // Without a temporary seen during the run there is nothing to test, so the test stops here.
    ASSERT_TRUE(kill_while_writing(child, dir.path())) << "the run ended before its copy was seen being written";
    const auto left = names_in(dir.path());
    // Only the hidden temporary and the input remain; the temporary sorts first, and the copy's
    // own name never appears.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(core::fs::is_temporary_name(left[0])) << left[0];
    EXPECT_EQ(left[1], "big.txt");

    // The next repair in the same folder saves the copy under its real name and leaves no
    // temporary, as the listing after it shows.
    EXPECT_EQ(repair(dir / "big.txt")["saved_to"], (dir / "big.orvane.txt").string());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"big.orvane.txt", "big.txt"}));
}

TEST(RepairFile, UnreadablePaths) {
    TempDir dir;
    // The operating system's message and number appear in the answer; a named pipe and /dev/zero
    // are both refused with error 22 instead of being read.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking read would never end
    expect_same(repair(dir / "missing"), unreadable("No such file or directory (os error 2)"));
    expect_same(repair(dir.path()), unreadable("Is a directory (os error 21)"));
    expect_same(repair(dir / "fifo"), unreadable("Invalid argument (os error 22)"));
    expect_same(repair("/dev/zero"), unreadable("Invalid argument (os error 22)"));
}

TEST(RepairFile, NoEngine) {
    TempDir dir;
    // Three 0xFF bytes and an empty file are both taken by no engine: ok false, confidence 0, and
    // nothing written beside them.
    write_file(dir / "ff", bytes({0xFF, 0xFF, 0xFF}));
    write_file(dir / "empty", {});
    const Json want = result(false, "sconosciuto", Json::array(), 0, false, nullptr, nullptr, Json::array(),
                             "Riparazione non riuscita: Nessun motore disponibile per questo formato.", false);
    expect_same(repair(dir / "ff"), want);
    expect_same(repair(dir / "empty"), want);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty", "ff"}));
}

TEST(RepairFile, CopyThatCannotBeWrittenIsAFailure) {
    TempDir dir;
    write_file(dir / "nota.txt", bytes({0xFF, 0xFE, 'A', 0}));
    // A folder standing at the copy's name makes saving fail with error 21; the repair's findings,
    // confidence 90 and log, are still reported.
    fsys::create_directory(dir / "nota.orvane.txt");
    expect_same(repair(dir / "nota.txt"),
                result(false, "sconosciuto", Json::array(), 90, true, nullptr, nullptr, Json::array({kUtf16Line}),
                       "Impossibile salvare la copia: Is a directory (os error 21)", false));

    // A destination that cannot hold the copy folder: a file stands where it should go.
    write_file(dir / "blocked", bytes("x"));
    // A regular file given as destination cannot hold the copy folder, which fails with error 20.
    expect_same(repair(dir / "nota.txt", (dir / "blocked").string()),
                result(false, "sconosciuto", Json::array(), 90, true, nullptr, nullptr, Json::array({kUtf16Line}),
                       "Impossibile salvare la copia: Not a directory (os error 20)", false));
    // The copy was written before the folder refused it: nothing of it stays behind.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "nota.orvane.txt", "nota.txt"}));
    // The folder at the copy's name stays empty after both attempts.
    EXPECT_TRUE(fsys::is_empty(dir / "nota.orvane.txt"));
}

// A link left at the copy's name is replaced by the copy; what it leads to is neither written
// nor created, and "saved_to" names the copy itself.
TEST(RepairFile, LinkAtTheCopysNameIsReplacedNeverWrittenThrough) {
    TempDir dir, elsewhere;
    fsys::create_directories(elsewhere / "autostart");
    write_file(elsewhere / "important.txt", bytes("important"));
    const fsys::path dest = dir / "dest";
    fsys::create_directories(dest / "Orvane - recuperati");
    struct Case {
        fsys::path input;  // where the damaged file lies
        Json dest;
        fsys::path copy;
        fsys::path link_target;
    };
    // Each case pairs a copy name, beside the input or in the destination's copy folder, with a
    // link whose target is either an existing file or a path not yet created under autostart.
    const Case cases[] = {
        {dir / "report.txt", nullptr, dir / "report.orvane.txt", elsewhere / "important.txt"},
        {dir / "notes.desktop", nullptr, dir / "notes.orvane.desktop", elsewhere / "autostart" / "evil.desktop"},
        {dir / "d.txt", dest.string(), dest / "Orvane - recuperati" / "d.orvane.txt", elsewhere / "important.txt"},
        {dir / "e.txt", dest.string(), dest / "Orvane - recuperati" / "e.orvane.txt", elsewhere / "autostart" / "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copy);
        write_file(c.input, bytes({0xFF, 0xFE, 'o', 0, 'k', 0}));
        // The link is put at the copy's name before each repair runs.
        fsys::create_symlink(c.link_target, c.copy);
        expect_same(repair(c.input, c.dest),
                    result(true, "sconosciuto", Json::array(), 90, true, nullptr, c.copy.string(),
                           Json::array({kUtf16Line}), nullptr, false));
        // The name now holds a regular file with the repaired text "ok", not a link.
        EXPECT_FALSE(fsys::is_symlink(c.copy));
        EXPECT_EQ(read_file(c.copy), bytes("ok"));
    }
    // The existing target keeps its content and no new target appears, so no write went through
    // any link.
    EXPECT_EQ(read_file(elsewhere / "important.txt"), bytes("important"));
    EXPECT_EQ(names_in(elsewhere.path()), (std::vector<std::string>{"autostart", "important.txt"}));
    EXPECT_TRUE(fsys::is_empty(elsewhere / "autostart"));
}

// The copy folder in a destination must be a real folder: a link there is refused, whatever it
// leads to, and nothing is made where it points.
TEST(RepairFile, CopyFolderThatIsALinkIsRefused) {
    TempDir dir, elsewhere;
    write_file(dir / "nota.txt", bytes({0xFF, 0xFE, 'A', 0}));
    // The empty target makes the link point at an existing folder, and "missing" makes it
    // dangling; both are refused with error 20.
    for (const char* target : {"", "missing"}) {
        SCOPED_TRACE(target);
        const fsys::path dest = dir / (std::string("dest-") + target);
        fsys::create_directory(dest);
        fsys::create_symlink(elsewhere / target, dest / "Orvane - recuperati");
        expect_same(repair(dir / "nota.txt", dest.string()),
                    result(false, "sconosciuto", Json::array(), 90, true, nullptr, nullptr, Json::array({kUtf16Line}),
                           "Impossibile salvare la copia: Not a directory (os error 20)", false));
    }
    // Nothing was created where either link pointed.
    EXPECT_TRUE(fsys::is_empty(elsewhere.path()));
}

std::uint32_t mode_of(const fsys::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission bits with setuid, setgid and sticky; lstat reports a link's
    // own mode, not its target's.
    return st.st_mode & 07777;
}

// A copy never grants more than its input: a private input gives a private copy, also when an
// earlier, more open copy is replaced.
TEST(RepairFile, CopiesTakeTheInputsPermissions) {
    TempDir dir;
    write_file(dir / "privato.txt", bytes({0xFF, 0xFE, 'A', 0}));
    // The input is private (0600) while the older copy is 0644, and umask 022 would allow 0644 on
    // a new file; a 0600 result shows the mode comes from the input.
    ASSERT_EQ(::chmod((dir / "privato.txt").c_str(), 0600), 0);
    write_file(dir / "privato.orvane.txt", bytes("an earlier copy"));
    ASSERT_EQ(::chmod((dir / "privato.orvane.txt").c_str(), 0644), 0);
    const mode_t old_mask = ::umask(022);
    const Json got = repair(dir / "privato.txt");
    const Json in_dest = repair(dir / "privato.txt", (dir / "dest").string());
    ::umask(old_mask);
    EXPECT_EQ(got["saved_to"], (dir / "privato.orvane.txt").string());
    EXPECT_EQ(in_dest["saved_to"], (dir / "dest" / "Orvane - recuperati" / "privato.orvane.txt").string());
    EXPECT_EQ(mode_of(dir / "privato.orvane.txt"), 0600u);
    EXPECT_EQ(mode_of(dir / "dest" / "Orvane - recuperati" / "privato.orvane.txt"), 0600u);
    // The input keeps its own mode.
    EXPECT_EQ(mode_of(dir / "privato.txt"), 0600u);
}

// Takes from the calling thread, while the object lives, the powers that let root ignore file
// modes, so that root meets a read-only folder as anyone else does. Capabilities belong to a
// thread, and the command runs on the caller's; for others this changes nothing.
class WithoutModeOverride {
public:
    WithoutModeOverride() {
        // Version 3 capabilities span two 32-bit words per set, so both words are saved for the
        // destructor.
        EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // cap / 32 picks the word and cap % 32 the bit; a capability numbered 33 would clear bit 1
        // of word 1. Only the effective set is reduced, so the permitted set still allows the
        // restore.
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        EXPECT_EQ(::syscall(SYS_capset, &header_, reduced), 0);
    }
    // The saved sets are put back when the object goes out of scope; the result of the call is not
    // checked.
    ~WithoutModeOverride() { ::syscall(SYS_capset, &header_, saved_); }

private:
    // Pid 0 in the header names the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// A destination where the copy folder cannot be made says why, not that some file is missing.
TEST(RepairFile, ReadOnlyDestinationGivesTheFoldersOwnError) {
    TempDir dir;
    write_file(dir / "nota.txt", bytes({0xFF, 0xFE, 'A', 0}));
    fsys::create_directory(dir / "ro");
    // Mode 0555 lets the folder be read and entered but not written.
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
    const Json want = result(false, "sconosciuto", Json::array(), 90, true, nullptr, nullptr, Json::array({kUtf16Line}),
                             "Impossibile salvare la copia: Permission denied (os error 13)", false);
    {
        const WithoutModeOverride plain_user;
        expect_same(repair(dir / "nota.txt", (dir / "ro").string()), want);
        // A destination nested below the read-only folder fails with the same error 13, not with a
        // missing-file error.
        expect_same(repair(dir / "nota.txt", (dir / "ro" / "new" / "dest").string()), want);
    }
    // Nothing was created inside the read-only folder by either attempt.
    EXPECT_TRUE(fsys::is_empty(dir / "ro"));
}

TEST(RepairFile, CopyNameLeadingToTheInputLeavesTheInputAlone) {
    TempDir dir;
    const Bytes utf16 = bytes({0xFF, 0xFE, 'A', 0});
    write_file(dir / "nota.txt", utf16);
    // The copy's name is a link to the input itself; saving fails with error 17 and the input's
    // bytes stay as they were.
    fsys::create_symlink(dir / "nota.txt", dir / "nota.orvane.txt");
    expect_same(repair(dir / "nota.txt"),
                result(false, "sconosciuto", Json::array(), 90, true, nullptr, nullptr, Json::array({kUtf16Line}),
                       "Impossibile salvare la copia: File exists (os error 17)", false));
    EXPECT_EQ(read_file(dir / "nota.txt"), utf16);
}

TEST(RepairFile, DestinationGetsTheCopyFolder) {
    TempDir dir;
    write_file(dir / "in.txt", bytes({0xFF, 0xFE, 'A', 0}));
    // Neither folder exists yet; the repair creates them and the copy folder inside.
    const fsys::path dest = dir / "not yet" / "there";
    const fsys::path copy = dest / "Orvane - recuperati" / "in.orvane.txt";
    expect_same(repair(dir / "in.txt", dest.string()),
                result(true, "sconosciuto", Json::array(), 90, true, nullptr, copy.string(), Json::array({kUtf16Line}),
                       nullptr, false));
    EXPECT_EQ(read_file(copy), bytes("A"));
    // Only the new top folder appears beside the input.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"in.txt", "not yet"}));
}

TEST(RepairFile, NamesThatAreNotUtf8BecomeReplacementCharacters) {
    TempDir dir;
    // A lone 0xE9 byte is not valid UTF-8; in saved_to and on disk it becomes EF BF BD, the UTF-8
    // form of U+FFFD.
    write_file(dir / "caf\xe9.txt", bytes({0xFF, 0xFE, 'A', 0}));
    const Json got = repair(dir / "caf\xe9.txt");
    EXPECT_EQ(got["saved_to"], (dir / "caf\xef\xbf\xbd.orvane.txt").string());
    EXPECT_TRUE(fsys::exists(dir / "caf\xef\xbf\xbd.orvane.txt"));
}

// Legacy Office documents are compound files: the thumbnail-cache engine takes them, finds no
// thumbnail in them and saves nothing, and the answer is not a failure.
TEST(RepairFile, LegacyOfficeDocumentsFindNoThumbnails) {
    const fsys::path doc = "/usr/share/clamav-testfiles/clam.ole.doc";
    const fsys::path ppt = "/usr/share/clamav-testfiles/clam.ppt";
    ORVANE_REQUIRE_PATH(doc);
    ORVANE_REQUIRE_PATH(ppt);
    TempDir dir;
    const Json issue = {{"severity", "GRAVE"},
                        {"code", "thumbs.no_images"},
                        {"message", "Nessuna miniatura JPEG recuperabile trovata nel contenitore."}};
    for (const fsys::path& source : {doc, ppt}) {
        SCOPED_TRACE(source);
        // Each sample is copied into the temporary folder, so any copy would be written there and
        // show in the listing.
        write_file(dir.path() / source.filename(), read_file(source));
        expect_same(repair(dir.path() / source.filename()),
                    result(true, "sconosciuto", Json::array({issue}), 0, false, nullptr, nullptr,
                           Json::array({"Nessuna miniatura JPEG estraibile dal contenitore."}), nullptr, false));
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clam.ole.doc", "clam.ppt"}));
}

// A PNG cut short, once the PNG engine is in the list: the answer is the core's own findings.
TEST(RepairFile, TruncatedPng) {
    const auto engines = core::default_engines();
    // The test is skipped while no engine reports the display name "PNG".
    if (std::none_of(engines.begin(), engines.end(), [](const auto& e) { return e->display_name() == "PNG"; }))
        GTEST_SKIP() << "no PNG engine yet";
    const fsys::path source = "/usr/share/go-1.19/src/image/png/testdata/pngsuite/basn2c08.png";
    ORVANE_REQUIRE_PATH(source);
    TempDir dir;
    Bytes data = read_file(source);
    // Keeps the first two thirds of the file's bytes.
    data.resize(data.size() * 2 / 3);
    write_file(dir / "foto.png", data);

    const core::RepairInput input{data, dir / "foto.png"};
    // The expected answer comes from the core's own diagnosis and repair on the same bytes and
    // path, so the test checks how the command reports them, not the engine's results.
    const auto diagnosis = core::run_diagnosis(engines, input);
    const auto outcome = core::run_repair(engines, input);
    ASSERT_TRUE(diagnosis && outcome);
    Json issues = Json::array();
    // Severity values index this table in order, 0 for OK up to 3 for CRITICO.
    const char* words[] = {"OK", "MINORE", "GRAVE", "CRITICO"};
    for (const auto& i : diagnosis->issues)
        issues.push_back({{"severity", words[static_cast<int>(i.severity)]}, {"code", i.code}, {"message", i.message}});
    // A copy is expected only when the repair produced output.
    const bool saved = !outcome->output.empty();
    expect_same(repair(dir / "foto.png"),
                result(true, "PNG", issues, core::confidence_value(outcome->confidence), outcome->validated,
                       outcome->partial ? Json(*outcome->partial) : Json(nullptr),
                       saved ? Json((dir / "foto.orvane.png").string()) : Json(nullptr), outcome->log, nullptr, false));
    if (saved) {
        EXPECT_EQ(read_file(dir / "foto.orvane.png"), outcome->output);
    }
}

}  // namespace
}  // namespace orvane::app::test
