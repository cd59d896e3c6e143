// Arbitrary bytes through sniffing, every engine's diagnosis and repair, and the intact test of
// whatever a repair writes.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "dispatch.h"
#include "engine.h"
#include "formats/zip.h"

using namespace orvane::core;

namespace {

// The ZIP reader on its own: list, open and read every entry, each read bounded.
void fuzz_zip_reader(ByteView data) {
    auto reader = zip::Reader::open(data);
    if (!reader) return;
    std::uint64_t budget = std::uint64_t{16} << 20;
    for (std::size_t i = 0; i < reader->count(); ++i) {
        (void)reader->find(reader->entry(i).name);
        auto opened = reader->open_entry(i);
        if (!opened || budget == 0) continue;
        auto content = reader->read(*opened, std::min<std::uint64_t>(budget, 1 << 20));
        if (content) budget -= std::min<std::uint64_t>(budget, content->size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RepairInput input{Bytes(data, data + size), std::filesystem::path("fuzz.bin")};
    fuzz_zip_reader(as_view(input.data));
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
