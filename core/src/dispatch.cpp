#include "dispatch.h"

#include "budget.h"

namespace orvane::core {

const RepairEngine* choose_engine(const EngineList& engines, const RepairInput& input) {
    for (const auto& engine : engines)
        if (engine->can_handle(input)) return engine.get();
    return nullptr;
}

std::expected<Diagnosis, RepairError> run_diagnosis(const EngineList& engines, const RepairInput& input) {
    const RepairEngine* engine = choose_engine(engines, input);
    if (!engine) return std::unexpected(RepairError{std::string(kNoEngineText)});
    BudgetScope budget(input.data.size());
    return engine->diagnose(input);
}

namespace {

// `take` hands over the input's bytes as the copy of a healthy input.
template <class Take>
RepairResult repair_with(const EngineList& engines, const RepairInput& input, Take take) {
    const RepairEngine* engine = choose_engine(engines, input);
    if (!engine) return std::unexpected(RepairError{std::string(kNoEngineText)});
    // The intact check, the repair and its validation share one budget.
    BudgetScope budget(input.data.size());
    std::optional<RepairResult> repaired = engine->repair_if_needed(input);
    if (!repaired) {
        RepairOutcome outcome;
        outcome.output = take();
        outcome.log.emplace_back(kIntactLogLine);
        outcome.confidence = 1.0f;
        outcome.validated = true;
        outcome.healthy = true;
        return outcome;
    }
    return std::move(*repaired);
}

}  // namespace

RepairResult run_repair(const EngineList& engines, const RepairInput& input) {
    return repair_with(engines, input, [&] { return input.data; });
}

RepairResult run_repair(const EngineList& engines, RepairInput&& input) {
    return repair_with(engines, input, [&] { return std::move(input.data); });
}

}  // namespace orvane::core
