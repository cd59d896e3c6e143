// One engine on arbitrary bytes: its acceptance, diagnosis and repair, and the intact test of
// whatever the repair writes. Built once per engine, with the engine chosen at compile time, so
// that each target's corpus grows towards that engine's own format.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "engine.h"
#include ORVANE_FUZZ_ENGINE_HEADER

using namespace orvane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ORVANE_FUZZ_ENGINE engine;
    // The input name matters to the text engine's and the GZIP engine's choices; a fixed one
    // keeps runs repeatable.
    const RepairInput input{Bytes(data, data + size), std::filesystem::path("fuzz.bin")};
    if (!engine.can_handle(input)) return 0;
    (void)engine.diagnose(input);
    if (engine.is_intact(as_view(input.data))) return 0;
    if (auto outcome = engine.repair(input)) (void)engine.is_intact(as_view(outcome->output));
    return 0;
}
