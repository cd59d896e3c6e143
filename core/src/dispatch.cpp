#include "dispatch.h"

namespace orvane::core {

const RepairEngine* choose_engine(const EngineList& engines, const RepairInput& input) {
    for (const auto& engine : engines)
        if (engine->can_handle(input)) return engine.get();
    return nullptr;
}

std::expected<Diagnosis, RepairError> run_diagnosis(const EngineList& engines, const RepairInput& input) {
    const RepairEngine* engine = choose_engine(engines, input);
    if (!engine) return std::unexpected(RepairError{std::string(kNoEngineText)});
    return engine->diagnose(input);
}

RepairResult run_repair(const EngineList& engines, const RepairInput& input) {
    const RepairEngine* engine = choose_engine(engines, input);
    if (!engine) return std::unexpected(RepairError{std::string(kNoEngineText)});
    if (engine->is_intact(as_view(input.data))) {
        RepairOutcome outcome;
        outcome.output = input.data;
        outcome.log.emplace_back(kIntactLogLine);
        outcome.confidence = 1.0f;
        outcome.validated = true;
        outcome.healthy = true;
        return outcome;
    }
    return engine->repair(input);
}

}  // namespace orvane::core
