#pragma once

#include <expected>

#include "engine.h"

namespace orvane::core {

inline constexpr std::string_view kNoEngineText = "Nessun motore disponibile per questo formato.";
inline constexpr std::string_view kIntactLogLine =
    "File già integro: si apre correttamente, nessuna riparazione necessaria.";

// The first engine of the list that accepts the input, or null.
const RepairEngine* choose_engine(const EngineList& engines, const RepairInput& input);

std::expected<Diagnosis, RepairError> run_diagnosis(const EngineList& engines, const RepairInput& input);
RepairResult run_repair(const EngineList& engines, const RepairInput& input);
// The same; a healthy input's bytes become the outcome's output instead of being copied.
RepairResult run_repair(const EngineList& engines, RepairInput&& input);

// What run_diagnosis and then run_repair give, from one call, so that an engine can answer both
// from one pass over the input. The input's bytes may become the outcome's output.
struct DiagnosedRepair {
    std::expected<Diagnosis, RepairError> diagnosis;
    RepairResult repair;
};
DiagnosedRepair run_diagnosis_and_repair(const EngineList& engines, RepairInput&& input);

}  // namespace orvane::core
