// Arbitrary bytes through sniffing, every engine's diagnosis and repair, and the intact test of
// whatever a repair writes.
#include <cstddef>
#include <cstdint>

#include "dispatch.h"
#include "engine.h"

using namespace orvane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RepairInput input{Bytes(data, data + size), std::filesystem::path("fuzz.bin")};
    (void)sniff_format(as_view(input.data));
    const EngineList engines = default_engines();
    (void)run_diagnosis(engines, input);
    (void)run_repair(engines, input);
    // Every engine that accepts the bytes must survive them, not only the first one.
    for (const auto& engine : engines) {
        if (!engine->can_handle(input)) continue;
        (void)engine->diagnose(input);
        if (engine->is_intact(as_view(input.data))) continue;
        if (auto outcome = engine->repair(input)) (void)engine->is_intact(as_view(outcome->output));
    }
    return 0;
}
