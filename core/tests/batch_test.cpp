/*
 * Runs batch_repair over temporary folders, mostly with a scripted engine whose behaviour each
 * input's content picks. It checks each item's status, detail and saved copy, the output names and
 * their numbered suffixes, what the folder scan takes or passes over, permissions, per-file
 * budgets, and failures of the whole batch. Seen reduces a report to file names and texts, so a
 * whole run compares in one EXPECT_EQ.
 */
#include "batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "budget.h"
#include "dispatch.h"
#include "test_support.h"

namespace orvane::core {
namespace {

namespace fsys = std::filesystem;
using test::bytes;
using test::TempDir;
using test::text;

// Takes its instructions from the input's content ("ext=tar;validated", "error", ...), so one
// folder can show every outcome. Bytes starting with FF are refused, "intact" is intact.
struct ScriptedEngine final : RepairEngine {
    std::string_view display_name() const override { return "scripted"; }
    // Refusing empty data and a leading FF byte produces the "unsupported" outcome.
    bool can_handle(const RepairInput& input) const override {
        return !input.data.empty() && input.data[0] != 0xFF;
    }
    Diagnosis diagnose(const RepairInput&) const override { return {}; }
    bool is_intact(ByteView data) const override { return std::string(data.begin(), data.end()) == "intact"; }
    // Reads ';'-separated words. "error" fails the repair and "empty" leaves no output. Any other
    // script yields "out:" plus the script at 95% confidence.
    RepairResult repair(const RepairInput& input) const override {
        const std::string script = text(input.data);
        if (script == "error") return std::unexpected(RepairError{"Archivio illeggibile"});
        RepairOutcome out;
        if (script != "empty") out.output = bytes("out:" + script);
        out.confidence = 0.95f;
        std::size_t start = 0;
        // The <= lets the last word be read, including a script with no ';'. For
        // "ext=tar;validated" the words are "ext=tar" and then "validated", and start ends at size
        // + 1.
        while (start <= script.size()) {
            std::size_t end = script.find(';', start);
            if (end == std::string::npos) end = script.size();
            const std::string word = script.substr(start, end - start);
            if (word == "validated") out.validated = true;
            if (word == "partial") out.partial = "2 di 3 voci recuperate";
            if (word.starts_with("ext=")) out.extension = word.substr(4);
            if (word.starts_with("name=")) out.file_name = word.substr(5);
            start = end + 1;
        }
        return out;
    }
};

EngineList scripted() {
    EngineList list;
    list.push_back(std::make_unique<ScriptedEngine>());
    return list;
}

struct Seen {
    std::string name, detail, saved;  // saved: the written copy's name, "" when none
    BatchStatus status;
    // The defaulted comparison lets whole vectors of outcomes be compared at once.
    bool operator==(const Seen&) const = default;
};

// Lets gtest print a Seen when an expectation fails, with the status shown as its number.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{" << s.name << ", " << s.detail << ", " << s.saved << ", " << static_cast<int>(s.status) << "}";
}

// Keeps only file names, not folders, so expectations do not depend on where the temporary folders
// live.
std::vector<Seen> seen(const BatchReport& report) {
    std::vector<Seen> out;
    for (const auto& i : report.items)
        out.push_back({i.source.filename().native(), i.detail,
                       i.saved_path ? i.saved_path->filename().native() : "", i.status});
    return out;
}

void put(const fsys::path& p, std::string_view content) { test::write_file(p, bytes(content)); }

TEST(Batch, EachOutcomeHasItsDetail) {
    TempDir in, out;
    const std::string long_name(251, 'n');  // with ".txt" as long as a name can be
    put(in / "a-empty", "");
    put(in / "b-unsupported", "\xFF\xFF\xFF");
    put(in / "c-error", "error");
    put(in / "d-nothing", "empty");
    put(in / "e-partial.bin", "partial;validated");
    put(in / "f-validated.bin", "validated");
    put(in / "g-otherwise.bin", "plain");
    put(in / "h-intact.bin", "intact");
    put(in / (long_name + ".txt"), "validated");
    put(out / (long_name + ".txt"), "taken");  // the next name, with "_2", is too long
    // Reading through this link to /proc/self/mem fails with an I/O error, which gives the
    // read-failure outcome.
    ASSERT_EQ(::symlink("/proc/self/mem", (in / "i-unreadable").c_str()), 0);

    const auto report = batch_repair(scripted(), in.path(), out.path());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->out_dir, out.path());
    // Items come in byte order of their names. Only outcomes whose data was saved have a saved
    // name, and the failed write leaves none.
    const std::vector<Seen> expected = {
        {"a-empty", "file vuoto (0 byte)", "", BatchStatus::Empty},
        {"b-unsupported", "nessun motore per questo formato", "", BatchStatus::Unsupported},
        {"c-error", "errore: Archivio illeggibile", "", BatchStatus::Unrecoverable},
        {"d-nothing", "nessun dato recuperabile", "", BatchStatus::Unrecoverable},
        {"e-partial.bin", "2 di 3 voci recuperate", "e-partial.bin", BatchStatus::Partial},
        {"f-validated.bin", "confidenza 95%", "f-validated.bin", BatchStatus::Recovered},
        {"g-otherwise.bin", "recupero parziale", "g-otherwise.bin", BatchStatus::Partial},
        {"h-intact.bin", "confidenza 100%", "h-intact.bin", BatchStatus::Recovered},
        {"i-unreadable", "lettura fallita: Input/output error (os error 5)", "", BatchStatus::Unrecoverable},
        {long_name + ".txt", "scrittura fallita: File name too long (os error 36)", "", BatchStatus::Unrecoverable},
    };
    EXPECT_EQ(seen(*report), expected);
    EXPECT_EQ(test::read_file(out / "f-validated.bin"), bytes("out:validated"));
    EXPECT_EQ(test::read_file(out / "h-intact.bin"), bytes("intact"));
    EXPECT_FALSE(fsys::exists(out / "d-nothing"));

    // The four unrecoverable items are the engine error, the empty output, the failed read and the
    // failed write.
    const std::pair<BatchStatus, std::uint64_t> counts[] = {{BatchStatus::Recovered, 2}, {BatchStatus::Partial, 2},
                                                            {BatchStatus::Empty, 1}, {BatchStatus::Unsupported, 1},
                                                            {BatchStatus::Unrecoverable, 4}};
    for (auto [status, n] : counts) EXPECT_EQ(count_by_status(report->items, status), n);
}

TEST(Batch, OutputNames) {
    struct Case {
        std::string input, script, first, second, third;
    };
    // Each input is repaired three times into one folder, and each run takes the next free name.
    // The suffix goes before the last extension ("foto.2024_2.jpg") and at the end of a name with
    // only a leading dot. It also goes before the empty extension of "nota.". A name given by the
    // engine keeps only its last component, or becomes "file" when it has none. Ill-formed bytes
    // in an input name come out as U+FFFD.
    const Case cases[] = {
        {"foto.2024.jpg", "validated", "foto.2024.jpg", "foto.2024_2.jpg", "foto.2024_3.jpg"},
        {"README", "validated", "README", "README_2", "README_3"},
        {".profile", "validated", ".profile", ".profile_2", ".profile_3"},
        {"nota.", "validated", "nota.", "nota_2.", "nota_3."},
        {"backup.dat", "ext=tar;validated", "backup.tar", "backup_2.tar", "backup_3.tar"},
        {"dati.csv.gz", "name=dati.csv;validated", "dati.csv", "dati_2.csv", "dati_3.csv"},
        {"x.gz", "name=../../evil.txt;validated", "evil.txt", "evil_2.txt", "evil_3.txt"},
        {"y.gz", "name=..;validated", "file", "file_2", "file_3"},
        {"z.gz", "name=;ext=bin;validated", "file.bin", "file_2.bin", "file_3.bin"},
        {"caf\xff.t\xfe", "validated", "caf\xef\xbf\xbd.t\xef\xbf\xbd", "caf\xef\xbf\xbd_2.t\xef\xbf\xbd",
         "caf\xef\xbf\xbd_3.t\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        TempDir in, out;
        put(in / c.input, c.script);
        // Same input and same output folder: the earlier runs' copies stay and push the next copy
        // to a higher number.
        for (const auto& name : {c.first, c.second, c.third}) {
            const auto report = batch_repair(scripted(), in.path(), out.path());
            ASSERT_TRUE(report);
            ASSERT_EQ(report->items.size(), 1u);
            EXPECT_EQ(report->items[0].saved_path, out / name);
            EXPECT_EQ(test::read_file(out / name), bytes("out:" + c.script));
        }
    }
}

TEST(Batch, TwoInputsWithOneOutputNameBothSurvive) {
    TempDir in, out;
    put(in / "Thumbs.db", "ext=zip;validated");
    put(in / "Thumbs.zip", "intact");
    const auto report = batch_repair(scripted(), in.path(), out.path());
    ASSERT_TRUE(report);
    // "Thumbs.db" sorts first and takes "Thumbs.zip" through its new extension. The intact
    // "Thumbs.zip" therefore gets "_2", and neither copy overwrites the other.
    EXPECT_EQ(seen(*report), (std::vector<Seen>{{"Thumbs.db", "confidenza 95%", "Thumbs.zip", BatchStatus::Recovered},
                                                {"Thumbs.zip", "confidenza 100%", "Thumbs_2.zip",
                                                 BatchStatus::Recovered}}));
    EXPECT_EQ(test::read_file(out / "Thumbs.zip"), bytes("out:ext=zip;validated"));
    EXPECT_EQ(test::read_file(out / "Thumbs_2.zip"), bytes("intact"));
}

TEST(Batch, NamesTakenByLinksOrFoldersArePassedOverNotWrittenThrough) {
    TempDir in, out, elsewhere;
    put(in / "a.txt", "validated");
    put(in / "b.txt", "validated");
    put(in / "c.txt", "validated");
    put(elsewhere / "precious", "keep me");
    // An existing link, a dangling link and a folder each occupy a name. The batch must choose
    // "_2" rather than write through the link or into the folder, so the link targets stay as they
    // were.
    ASSERT_EQ(::symlink((elsewhere / "precious").c_str(), (out / "a.txt").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere / "new").c_str(), (out / "b.txt").c_str()), 0);
    fsys::create_directory(out / "c.txt");

    const auto report = batch_repair(scripted(), in.path(), out.path());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->items.at(0).saved_path, out / "a_2.txt");
    EXPECT_EQ(report->items.at(1).saved_path, out / "b_2.txt");
    EXPECT_EQ(report->items.at(2).saved_path, out / "c_2.txt");
    EXPECT_EQ(test::read_file(elsewhere / "precious"), bytes("keep me"));
    EXPECT_FALSE(fsys::exists(elsewhere / "new"));
}

// A link at the output folder's name is refused whatever it leads to, and nothing is made there.
TEST(Batch, OutputFolderThatIsALinkIsRefused) {
    TempDir in, dir, elsewhere;
    put(in / "a.txt", "validated");
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "to-folder").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere / "made").c_str(), (dir / "dangling").c_str()), 0);
    // A link to a folder and a dangling link are both refused with ENOTDIR. Elsewhere stays empty,
    // which shows nothing was made through either.
    for (const char* name : {"to-folder", "dangling"}) {
        SCOPED_TRACE(name);
        const auto report = batch_repair(scripted(), in.path(), dir / name);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().text(), "Not a directory (os error 20)");
    }
    EXPECT_TRUE(fsys::is_empty(elsewhere.path()));
}

// A copy never grants more than its input: the input's permission bits, less the umask.
TEST(Batch, CopiesTakeTheInputsPermissions) {
    TempDir in, out;
    const std::pair<const char*, fsys::perms> inputs[] = {
        {"private.txt", fsys::perms(0600)}, {"group.txt", fsys::perms(0640)}, {"script.sh", fsys::perms(0755)},
        {"read-only.txt", fsys::perms(0400)}};
    for (const auto& [name, perms] : inputs) {
        put(in / name, "validated");
        fsys::permissions(in / name, perms);
    }
    // With umask 027, 0755 becomes 0750 and 0640 stays 0640. The old mask is restored right after
    // the run, so later tests see the usual one. The folder "o" does not exist beforehand.
    const mode_t old_mask = ::umask(027);
    const auto report = batch_repair(scripted(), in.path(), out / "o");
    ::umask(old_mask);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->items.size(), 4u);
    for (const auto& [name, perms] : inputs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fsys::status(out / "o" / name).permissions(), perms & ~fsys::perms(027));
        // The input's own mode must be left untouched.
        EXPECT_EQ(fsys::status(in / name).permissions(), perms);
    }
}

TEST(Batch, TheSuffixCounterEndsInAWriteFailure) {
    TempDir out;
    for (const char* name : {"n.txt", "n_2.txt", "n_3.txt"}) put(out / name, "taken");
    const auto dir = fs::Dir::open(out.path()).value();
    // As the two calls show, the last argument bounds how far the counter goes. With 3, every name
    // tried is taken, so the last "File exists" comes back. With 4, "n_4.txt" is free.
    const auto written = write_numbered_copy(dir, "n", "txt", as_view(bytes("x")), fs::kNewFileMode, 3);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "File exists (os error 17)");
    EXPECT_EQ(write_numbered_copy(dir, "n", "txt", as_view(bytes("x")), fs::kNewFileMode, 4).value(), out / "n_4.txt");
    // With no extension, the suffix ends the name and no dot is added.
    EXPECT_EQ(batch_output_path(out.path(), "n", "_7", std::nullopt), out / "n_7");
}

TEST(Batch, RealEnginesOrderAndWhatIsTakenIntoTheBatch) {
    TempDir in, elsewhere;
    put(in / "a.txt", "ciao\n");
    put(in / "B.txt", "Hello\n");
    put(in / "ff", "\xFF\xFF\xFF");
    put(in / "zero", "");
    put(in / "mixed.txt", "testo quasi leggibile \xFF\xFE fine\n");
    // Subfolders, links to folders, broken links, FIFOs and a link to a FIFO are all absent from
    // the expected items. A link to a regular file is read through the link.
    fsys::create_directory(in / "sub");
    put(in / "sub" / "inner.txt", "not taken");
    put(elsewhere / "linked.txt", "through a link\n");
    ASSERT_EQ(::symlink((elsewhere / "linked.txt").c_str(), (in / "link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (in / "link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere / "gone").c_str(), (in / "broken-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((elsewhere / "fifo").c_str(), (in / "link-to-fifo").c_str()), 0);
    // The output folder inside the source folder is a folder like any other.
    const fsys::path inside = in / "out";

    // A snapshot of the regular inputs, links to files included, used below to prove the batch
    // never writes to its sources.
    std::vector<std::pair<fsys::path, Bytes>> before;
    for (const auto& e : fsys::directory_iterator(in.path()))
        if (e.is_regular_file()) before.emplace_back(e.path(), test::read_file(e.path()));

    const auto report = batch_repair(default_engines(), in.path(), inside);
    ASSERT_TRUE(report) << report.error().text();
    // "B.txt" precedes "a.txt" because uppercase sorts before lowercase in byte order. The "out"
    // folder made inside the source is not listed.
    const std::vector<Seen> expected = {
        {"B.txt", "confidenza 100%", "B.txt", BatchStatus::Recovered},
        {"a.txt", "confidenza 100%", "a.txt", BatchStatus::Recovered},
        {"ff", "nessun motore per questo formato", "", BatchStatus::Unsupported},
        {"link-to-file", "confidenza 100%", "link-to-file", BatchStatus::Recovered},
        {"mixed.txt", "testo recuperato con possibili caratteri sostituiti", "mixed.txt", BatchStatus::Partial},
        {"zero", "file vuoto (0 byte)", "", BatchStatus::Empty},
    };
    EXPECT_EQ(seen(*report), expected);
    EXPECT_EQ(test::read_file(inside / "link-to-file"), bytes("through a link\n"));
    for (const auto& [path, data] : before) EXPECT_EQ(test::read_file(path), data) << path;

    // A second run over the same folder writes "_2" beside the first copies.
    const auto again = batch_repair(default_engines(), in.path(), inside);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->items.at(0).saved_path, inside / "B_2.txt");
    // Items keep the same order on the second run, so index 0 is "B.txt" and index 3 is
    // "link-to-file", which has no extension.
    EXPECT_EQ(again->items.at(3).saved_path, inside / "link-to-file_2");
    // The first run's copy must not be overwritten.
    EXPECT_EQ(test::read_file(inside / "a.txt"), bytes("ciao\n"));
}

// A hostile file's check spends all the work it is given; a valid one needs half of what a small
// file is given.
struct Spender final : RepairEngine {
    // Half of what a 5-byte input is given. A valid file fits when its budget is fresh and would
    // fail only if earlier files had drained it.
    static inline const std::uint64_t kValidWork = Budget(5).work_left() / 2;
    mutable std::vector<std::uint64_t> granted;  // the work left at each intact check
    std::string_view display_name() const override { return "spender"; }
    bool can_handle(const RepairInput&) const override { return true; }
    Diagnosis diagnose(const RepairInput&) const override { return {}; }
    bool is_intact(ByteView data) const override {
        Budget& budget = *current_budget();
        granted.push_back(budget.work_left());
        if (text(data) == "valid") return budget.work(kValidWork);
        // One more than what is left, so the check overruns the budget and the file cannot be
        // verified.
        budget.work(budget.work_left() + 1);
        return false;
    }
    RepairResult repair(const RepairInput&) const override { return std::unexpected(RepairError{"not reached"}); }
};

// Each file of a folder is given what a file repair gives it, whatever the files before it cost:
// a valid file after many hostile ones is still verified whole, and each hostile one is bounded
// as it would be alone.
TEST(Batch, EachFileHasTheBudgetOfAFileRepair) {
    TempDir in, out;
    constexpr int kHostile = 300;
    // Three-digit numbers keep "bomba000" to "bomba299" in order and before "valido", so the valid
    // file is checked last.
    for (int i = 0; i < kHostile; ++i) put(in / fmt::format("bomba{:03}", i), "bomb");
    put(in / "valido", "valid");
    EngineList engines;
    auto spender = std::make_unique<Spender>();
    // A reference taken before the engine moves into the list, so granted can be read afterwards.
    const Spender& counted = *spender;
    engines.push_back(std::move(spender));

    const auto report = batch_repair(engines, in.path(), out.path());
    ASSERT_TRUE(report);
    ASSERT_EQ(report->items.size(), kHostile + 1u);
    for (int i = 0; i < kHostile; ++i) {
        EXPECT_EQ(report->items[i].status, BatchStatus::Unsupported);
        EXPECT_EQ(report->items[i].detail, kNotVerifiedText);
    }
    EXPECT_EQ(report->items.back().status, BatchStatus::Recovered);
    EXPECT_EQ(report->items.back().detail, "confidenza 100%");

    ASSERT_EQ(counted.granted.size(), kHostile + 1u);
    const std::vector<std::uint64_t> in_folder = counted.granted;
    (void)run_repair(engines, RepairInput{bytes("bomb"), in / "bomba000"});
    ASSERT_EQ(counted.granted.size(), kHostile + 2u);
    for (int i = 0; i < kHostile; ++i) EXPECT_EQ(in_folder[i], counted.granted.back()) << i;
}

TEST(Batch, EmptyFolderAndFolderOfFolders) {
    TempDir in, out;
    // The batch creates "o". An empty folder, or one holding only a folder, gives a report with no
    // items rather than an error.
    auto report = batch_repair(default_engines(), in.path(), out / "o");
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->items.empty());
    fsys::create_directory(in / "only-a-folder");
    report = batch_repair(default_engines(), in.path(), out / "o");
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->items.empty());
}

TEST(Batch, FailuresOfTheWholeBatch) {
    TempDir dir;
    fsys::create_directory(dir / "src");
    put(dir / "src" / "a.txt", "ciao\n");
    put(dir / "blocker", "a file where the output folder should go");

    // A file in the output's place fails with EEXIST, and a path under that file fails with
    // ENOTDIR.
    auto report = batch_repair(default_engines(), dir / "src", dir / "blocker");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), "File exists (os error 17)");
    report = batch_repair(default_engines(), dir / "src", dir / "blocker" / "out");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), "Not a directory (os error 20)");

    // A file given as the source fails only at listing, after the output folder was made. A
    // missing source fails the same way and leaves out2 empty.
    report = batch_repair(default_engines(), dir / "src" / "a.txt", dir / "out1");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), "Not a directory (os error 20)");
    EXPECT_TRUE(fsys::is_directory(dir / "out1"));  // made before the listing failed, and kept

    report = batch_repair(default_engines(), dir / "missing", dir / "out2");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fsys::is_empty(dir / "out2"));
}

TEST(Batch, ConfidencePercent) {
    // Percentages round half up (0.125 gives 13%) and are clamped to 0% and 255%. NaN and negative
    // values give 0%.
    const std::pair<float, std::string> cases[] = {
        {0.95f, "95%"},   {0.6f, "60%"},   {0.125f, "13%"},    {0.285f, "29%"},
        {0.955f, "96%"},  {1.0f, "100%"},  {0.0f, "0%"},       {0.004f, "0%"},
        {2.55f, "255%"},  {2.56f, "255%"}, {1e30f, "255%"},    {-0.1f, "0%"},
        {std::numeric_limits<float>::infinity(), "255%"},      {-std::numeric_limits<float>::infinity(), "0%"},
        {std::numeric_limits<float>::quiet_NaN(), "0%"},
    };
    for (const auto& [c, want] : cases) EXPECT_EQ(confidence_percent(c), want) << c;
}

}  // namespace
}  // namespace orvane::core
