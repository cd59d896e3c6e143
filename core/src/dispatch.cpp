#include "dispatch.h"

#include "budget.h"

namespace orvane::core {

const RepairEngine* choose_engine(const EngineList& engines, const RepairInput& input) {
    // Acceptance may decode (an Office document's content types): it counts against the input too.
    BudgetScope budget(input.data.size());
    for (const auto& engine : engines)
        if (engine->can_handle(input)) return engine.get();
    return nullptr;
}

std::expected<Diagnosis, RepairError> run_diagnosis(const EngineList& engines, const RepairInput& input) {
    BudgetScope budget(input.data.size());
    const RepairEngine* engine = choose_engine(engines, input);
    if (!engine) return std::unexpected(RepairError{std::string(kNoEngineText)});
    Diagnosis diagnosis = engine->diagnose(input);
    note_unverified(diagnosis);
    return diagnosis;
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
    return outcome_of(engine->repair_if_needed(input), take);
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
    RepairEngine::Checked checked = engine->diagnose_and_repair(input);
    return {std::move(checked.diagnosis),
            outcome_of(std::move(checked.repaired), [&] { return std::move(input.data); })};
}

}  // namespace orvane::core
