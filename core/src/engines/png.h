#pragma once

#include <cstdint>
#include <optional>

#include "engine.h"

namespace orvane::core {

struct PngChunkWalk {
    std::optional<std::uint64_t> bad_chunk;  // offset of the first chunk that failed
    std::uint64_t valid_end = 8;             // just past the last chunk that passed
    std::uint64_t chunk_count = 0;           // chunks that passed, IEND included
    bool ihdr_seen = false;
    bool iend_seen = false;
};

// Walks the chunks from offset 8 (the signature is the caller's business) checking bounds and CRCs.
PngChunkWalk walk_png_chunks(ByteView data);

class PngEngine final : public RepairEngine {
public:
    std::string_view display_name() const override { return "PNG"; }
    bool can_handle(const RepairInput& input) const override;
    Diagnosis diagnose(const RepairInput& input) const override;
    RepairResult repair(const RepairInput& input) const override;
    bool is_intact(ByteView data) const override;
};

}  // namespace orvane::core
