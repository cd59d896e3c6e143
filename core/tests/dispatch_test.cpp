/*
 * Tests run_diagnosis, run_repair and run_diagnosis_and_repair, first with scripted engines and
 * then with the default list. FakeEngine answers can_handle, diagnose, is_intact and repair from
 * its fields and counts every call. Each test can therefore check both what the dispatch returned
 * and which engines it asked. Fakes builds an EngineList from (accepts, intact) pairs and keeps
 * raw pointers to the same engines; these pointers stay valid after ownership moves into the list.
 * The budget tests set check_work so that diagnose and is_intact spend from current_budget(),
 * which shows how a check the budget stops changes each result.
 */
#include "dispatch.h"

#include <limits>

#include <gtest/gtest.h>

#include "budget.h"
#include "test_support.h"

namespace orvane::core {
namespace {

using test::bytes;

// Records what the dispatch asked of it.
struct FakeEngine final : RepairEngine {
    // Read by can_handle; the dispatch picks the first engine in the list whose value is true.
    bool accepts = false;
    bool intact = false;
    // Returned unchanged by repair: a default outcome unless a test sets one.
    RepairResult result = RepairOutcome{};
    // Mutable because every override is const; the tests read these counters after the dispatch
    // has run.
    mutable int can_handle_calls = 0, diagnose_calls = 0, repair_calls = 0, intact_calls = 0;
    std::string label;
    std::uint64_t check_work = 0;  // what the diagnosis and the intact check each cost

    // Whether the check's work fitted the current budget.
    bool checked() const { return check_work == 0 || current_budget()->work(check_work); }

    std::string_view display_name() const override { return label; }
    bool can_handle(const RepairInput&) const override {
        ++can_handle_calls;
        return accepts;
    }
    // When the budget refuses check_work the diagnosis has no issues; otherwise it has one Major
    // issue whose code is the label followed by ".code", which lets a test tell which engine
    // diagnosed.
    Diagnosis diagnose(const RepairInput&) const override {
        ++diagnose_calls;
        if (!checked()) return {label, {}};
        return {label, {{7, label + ".code", "msg", Severity::Major}}};
    }
    RepairResult repair(const RepairInput&) const override {
        ++repair_calls;
        return result;
    }
    // Reports intact only when the check fitted the budget, so a stopped check looks to the caller
    // like an input that is not intact.
    bool is_intact(ByteView) const override {
        ++intact_calls;
        return checked() && intact;
    }
};

struct Fakes {
    EngineList list;
    std::vector<FakeEngine*> engines;
    explicit Fakes(std::initializer_list<std::pair<bool, bool>> accepts_intact) {
        int i = 0;
        for (auto [accepts, intact] : accepts_intact) {
            auto e = std::make_unique<FakeEngine>();
            e->accepts = accepts;
            e->intact = intact;
            // Labels follow list order: the second pair gives e1, the format name the first test
            // expects.
            e->label = "e" + std::to_string(i++);
            engines.push_back(e.get());
            list.push_back(std::move(e));
        }
    }
};

// Shared input for the fake tests; its bytes are what an intact result must return as output.
const RepairInput kInput{bytes("some bytes"), std::filesystem::path("/x/in.bin")};

TEST(Dispatch, FirstAcceptingEngineIsChosenAndLaterOnesAreNotAsked) {
    Fakes f({{false, false}, {true, false}, {true, false}});
    RepairOutcome out;
    out.output = bytes("fixed");
    out.log = {"did it"};
    out.partial = "half";
    out.confidence = 0.4f;
    f.engines[1]->result = out;

    // e0 refuses and e1 accepts, so the diagnosis is e1's and carries its format name and issue
    // code.
    auto d = run_diagnosis(f.list, kInput);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->format, "e1");
    ASSERT_EQ(d->issues.size(), 1u);
    EXPECT_EQ(d->issues[0].code, "e1.code");

    // e1 is not intact, so the dispatch calls its repair once and returns that outcome, with
    // healthy left false.
    auto r = run_repair(f.list, kInput);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, bytes("fixed"));
    EXPECT_EQ(r->partial, "half");
    EXPECT_FALSE(r->healthy);
    EXPECT_EQ(f.engines[1]->intact_calls, 1);
    EXPECT_EQ(f.engines[1]->repair_calls, 1);
    // Stopping at e1 means e2 is never asked, while e0 is asked once by each of the two runs,
    // hence 2.
    EXPECT_EQ(f.engines[2]->can_handle_calls, 0);
    EXPECT_EQ(f.engines[0]->can_handle_calls, 2);
}

TEST(Dispatch, IntactInputIsCopiedWithoutRepair) {
    Fakes f({{true, true}});
    // An intact input skips repair: the dispatch builds the outcome itself, copying the input
    // bytes with full confidence and the single intact log line.
    auto r = run_repair(f.list, kInput);
    ASSERT_TRUE(r);
    EXPECT_EQ(f.engines[0]->intact_calls, 1);
    EXPECT_EQ(f.engines[0]->repair_calls, 0);
    EXPECT_EQ(r->output, kInput.data);
    EXPECT_EQ(r->log, std::vector<std::string>{std::string(kIntactLogLine)});
    EXPECT_FALSE(r->partial);
    EXPECT_FALSE(r->extension);
    EXPECT_FALSE(r->file_name);
    EXPECT_EQ(r->confidence, 1.0f);
    EXPECT_TRUE(r->validated);
    EXPECT_TRUE(r->healthy);

    // Handing the input over gives the same outcome, its bytes now the copy.
    RepairInput handed = kInput;
    // The moving overload gives the same result as the copying one; the repair counter still reads
    // 0 after both runs.
    auto m = run_repair(f.list, std::move(handed));
    ASSERT_TRUE(m);
    EXPECT_EQ(f.engines[0]->repair_calls, 0);
    EXPECT_EQ(m->output, kInput.data);
    EXPECT_EQ(m->log, r->log);
    EXPECT_EQ(m->confidence, r->confidence);
    EXPECT_TRUE(m->validated && m->healthy);
    EXPECT_FALSE(m->partial || m->extension || m->file_name);
}

TEST(Dispatch, EngineOutcomesAndErrorsPassThroughUnchanged) {
    Fakes empty_output({{true, false}});
    // A successful outcome with no output passes through as success, not turned into an error.
    empty_output.engines[0]->result = RepairOutcome{};
    auto r = run_repair(empty_output.list, kInput);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->output.empty());

    Fakes failing({{true, false}});
    // An engine's error comes back with its message unchanged.
    failing.engines[0]->result = std::unexpected(RepairError{"Errore del motore"});
    auto e = run_repair(failing.list, kInput);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "Errore del motore");
}

TEST(Dispatch, NoAcceptingEngine) {
    Fakes f({{false, false}, {false, false}});
    auto d = run_diagnosis(f.list, kInput);
    auto r = run_repair(f.list, kInput);
    ASSERT_FALSE(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(d.error().message, "Nessun motore disponibile per questo formato.");
    EXPECT_EQ(r.error().message, "Nessun motore disponibile per questo formato.");
    // With no accepting engine the intact check is never made; both calls fail with the same fixed
    // message.
    EXPECT_EQ(f.engines[0]->intact_calls + f.engines[1]->intact_calls, 0);
}

// One call gives what the two give: the diagnosis first, then the intact check and, for an input
// that is not intact, the repair; a healthy input's bytes become its copy.
TEST(Dispatch, DiagnosisAndRepairInOneCall) {
    for (const bool intact : {true, false}) {
        SCOPED_TRACE(intact ? "intact" : "damaged");
        Fakes f({{true, intact}});
        // The same outcome is set in both rounds; it shows in the result only for the damaged
        // input, since an intact one is copied instead.
        f.engines[0]->result = RepairOutcome{bytes("copia"), {"riparato"}, {}, {}, {}, 0.7f, true, false, {}};
        RepairInput handed = kInput;
        const auto both = run_diagnosis_and_repair(f.list, std::move(handed));
        ASSERT_TRUE(both.diagnosis);
        EXPECT_EQ(both.diagnosis->issues.size(), 1u);
        EXPECT_EQ(f.engines[0]->diagnose_calls, 1);
        EXPECT_EQ(f.engines[0]->intact_calls, 1);
        // One diagnose and one intact check per call: the combined run does not repeat the check
        // for the repair.
        EXPECT_EQ(f.engines[0]->repair_calls, intact ? 0 : 1);
        ASSERT_TRUE(both.repair);
        EXPECT_EQ(both.repair->healthy, intact);
        EXPECT_EQ(both.repair->output, intact ? kInput.data : bytes("copia"));
    }
    Fakes none({{false, false}});
    // With no accepting engine the combined call fails both halves, the repair with the usual
    // message.
    const auto neither = run_diagnosis_and_repair(none.list, RepairInput(kInput));
    ASSERT_FALSE(neither.diagnosis);
    ASSERT_FALSE(neither.repair);
    EXPECT_EQ(neither.repair.error().message, "Nessun motore disponibile per questo formato.");
}

// The one call spends on its diagnosis what run_diagnosis would, and on its repair what run_repair
// would: a check that fits one budget is never stopped by having run twice.
TEST(Dispatch, EachPhaseHasABudgetOfItsOwn) {
    Fakes f({{true, true}});
    // Each check costs three fifths of one budget, so two checks drawn from a single budget would
    // overrun it: with work_left() at 1000, 1000 / 5 * 3 is 600, and 600 + 600 is 1200. Both
    // succeeding shows each phase gets a budget of its own.
    f.engines[0]->check_work = Budget(kInput.data.size()).work_left() / 5 * 3;
    const auto both = run_diagnosis_and_repair(f.list, RepairInput(kInput));
    ASSERT_TRUE(both.diagnosis);
    EXPECT_EQ(both.diagnosis->issues.size(), 1u);
    ASSERT_TRUE(both.repair);
    EXPECT_TRUE(both.repair->healthy);
    const auto alone = run_diagnosis(f.list, kInput);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->issues.size(), 1u);
    EXPECT_TRUE(run_repair(f.list, kInput)->healthy);
}

// A check that the budget stopped finds nothing against the input: no damage, no repair, no copy.
TEST(Dispatch, CheckStoppedByTheBudgetIsNotVerified) {
    Fakes f({{true, true}});
    f.engines[0]->label = "JPEG";
    // One unit more than the whole budget, so neither diagnose nor is_intact can fit its check.
    f.engines[0]->check_work = Budget(kInput.data.size()).work_left() + 1;
    const auto both = run_diagnosis_and_repair(f.list, RepairInput(kInput));
    ASSERT_TRUE(both.diagnosis);
    ASSERT_EQ(both.diagnosis->issues.size(), 1u);
    // The fake diagnosed nothing, yet the dispatch adds a Minor issue whose code comes from the
    // label: JPEG gives jpeg.unverified.
    EXPECT_EQ(both.diagnosis->issues[0].code, "jpeg.unverified");
    EXPECT_EQ(both.diagnosis->issues[0].severity, Severity::Minor);
    EXPECT_EQ(both.diagnosis->issues[0].message,
              "File non verificato fino alla fine: controllarlo per intero richiede più lavoro di quanto ne sia "
              "concesso a un file di queste dimensioni.");
    // The combined call and run_repair alone must both report no copy and the not-verified text.
    for (const RepairResult& r : {both.repair, run_repair(f.list, kInput)}) {
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->output.empty());
        EXPECT_FALSE(r->healthy || r->validated || r->partial);
        EXPECT_EQ(r->unverified, kNotVerifiedText);
        EXPECT_EQ(r->log, (std::vector<std::string>{std::string(kBudgetLogLine),
                                                    "Nessun danno trovato nella parte verificata: nessuna copia "
                                                    "scritta."}));
    }
    // is_intact returned false only because the budget stopped it, and the dispatch does not
    // answer that with a repair.
    EXPECT_EQ(f.engines[0]->repair_calls, 0);
}

// A repair whose validation the budget stopped: never partial, never a copy that is the input again.
TEST(Dispatch, RepairStoppedByTheBudgetIsNotVerified) {
    // Spends more than any budget holds inside repair, then claims a validated partial copy.
    struct Spender final : RepairEngine {
        Bytes copy;
        std::string_view display_name() const override { return "spender"; }
        bool can_handle(const RepairInput&) const override { return true; }
        Diagnosis diagnose(const RepairInput&) const override { return {}; }
        bool is_intact(ByteView) const override { return false; }
        RepairResult repair(const RepairInput&) const override {
            // Asking for the largest possible amount uses up whatever budget the dispatch gave the
            // repair phase.
            current_budget()->work(std::numeric_limits<std::uint64_t>::max());
            RepairOutcome out;
            out.output = copy;
            out.partial = "3 di 9 voci recuperate";
            out.validated = true;
            return out;
        }
    };
    // In the first round the copy is the input's own bytes; in the second it is different bytes.
    for (const bool same : {true, false}) {
        EngineList list;
        auto engine = std::make_unique<Spender>();
        engine->copy = same ? kInput.data : bytes("ricostruito");
        list.push_back(std::move(engine));
        const RepairResult r = run_repair(list, kInput);
        ASSERT_TRUE(r);
        // A copy equal to the input is dropped to empty output, while a different copy is kept;
        // both lose partial and validated.
        EXPECT_EQ(r->output, same ? Bytes() : bytes("ricostruito"));
        EXPECT_FALSE(r->partial);
        EXPECT_FALSE(r->validated);
        EXPECT_EQ(r->unverified, kNotVerifiedText);
        EXPECT_EQ(r->log.front(), kBudgetLogLine);
    }
}

TEST(Dispatch, StandardListRejectsEmptyInputAndCopiesValidText) {
    // The standard list in its default order.
    const EngineList engines = default_engines();
    RepairInput empty{{}, std::filesystem::path("/x/empty")};
    // None of the default engines accepts empty input, so both calls fail with the no-engine
    // message.
    ASSERT_FALSE(run_diagnosis(engines, empty));
    auto none = run_repair(engines, empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Nessun motore disponibile per questo formato.");

    // Text that the default list judges intact is copied whole with confidence 1.
    RepairInput text{bytes("Ciao, mondo: caff\xC3\xA8.\n"), std::filesystem::path("/x/a.txt")};
    auto r = run_repair(engines, text);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->healthy);
    EXPECT_EQ(r->output, text.data);
    EXPECT_EQ(r->confidence, 1.0f);
}

}  // namespace
}  // namespace orvane::core
