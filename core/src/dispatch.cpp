#include "dispatch.h"

#include <new>

#include "budget.h"

namespace orvane::core {

const RepairEngine* choose_engine(const EngineList& engines, const RepairInput& input) {
    // Acceptance may decode (an Office document's content types): it counts against the input too.
    BudgetScope budget(input.data.size());
    for (const auto& engine : engines)
        if (engine->can_handle(input)) return engine.get();
    return nullptr;
}

namespace {

// Memory the system would not give is a limit of the machine, never a finding about the input:
// whatever the engine had found or built by then is dropped and the input is not verified.
Diagnosis unverified_diagnosis(const RepairEngine& engine, Budget& budget) {
    budget.out_of_memory();
    Diagnosis diagnosis{std::string(engine.display_name()), {}};
    note_unverified(diagnosis);
    return diagnosis;
}

RepairResult unverified_repair(const RepairInput& input, Budget& budget) {
    budget.out_of_memory();
    RepairResult repaired = std::unexpected(RepairError{});
    note_unverified(repaired, as_view(input.data), false);
    return repaired;
}

}  // namespace

std::expected<Diagnosis, RepairError> run_diagnosis(const EngineList& engines, const RepairInput& input) {
    BudgetScope budget(input.data.size());
    const RepairEngine* engine = choose_engine(engines, input);
    if (!engine) return std::unexpected(RepairError{std::string(kNoEngineText)});
    try {
        Diagnosis diagnosis = engine->diagnose(input);
        note_unverified(diagnosis);
        return diagnosis;
    } catch (const std::bad_alloc&) {
        return unverified_diagnosis(*engine, *budget);
    }
}

namespace {

// The outcome of the dispatcher's road: nothing repaired means a healthy input, whose bytes `take`
// hands over as its copy.
template <class Take>
RepairResult outcome_of(std::optional<RepairResult> repaired, Take take) {
    if (repaired) return std::move(*repaired);
    RepairOutcome outcome;
    outcome.output = take();
    outcome.log.emplace_back(kIntactLogLine);
    outcome.confidence = 1.0f;
    outcome.validated = true;
    outcome.healthy = true;
    return outcome;
}

template <class Take>
RepairResult repair_with(const EngineList& engines, const RepairInput& input, Take take) {
    // Acceptance, the intact check, the repair and its validation share one budget.
    BudgetScope budget(input.data.size());
    const RepairEngine* engine = choose_engine(engines, input);
    if (!engine) return std::unexpected(RepairError{std::string(kNoEngineText)});
    std::optional<RepairResult> repaired;
    try {
        repaired = engine->repair_if_needed(input);
    } catch (const std::bad_alloc&) {
        return unverified_repair(input, *budget);
    }
    return outcome_of(std::move(repaired), take);
}

}  // namespace

RepairResult run_repair(const EngineList& engines, const RepairInput& input) {
    return repair_with(engines, input, [&] { return input.data; });
}

RepairResult run_repair(const EngineList& engines, RepairInput&& input) {
    return repair_with(engines, input, [&] { return std::move(input.data); });
}

DiagnosedRepair run_diagnosis_and_repair(const EngineList& engines, RepairInput&& input) {
    // Acceptance once; the engine gives each phase a budget of its own from where this one stands.
    BudgetScope budget(input.data.size());
    const RepairEngine* engine = choose_engine(engines, input);
    if (!engine) {
        const RepairError none{std::string(kNoEngineText)};
        return {std::unexpected(none), std::unexpected(none)};
    }
    RepairEngine::Checked checked;
    try {
        checked = engine->diagnose_and_repair(input);
    } catch (const std::bad_alloc&) {
        return {unverified_diagnosis(*engine, *budget), unverified_repair(input, *budget)};
    }
    return {std::move(checked.diagnosis),
            outcome_of(std::move(checked.repaired), [&] { return std::move(input.data); })};
}

}  // namespace orvane::core
