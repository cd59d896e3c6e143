/*
 * Declares the tar repair engine: it takes input by the ustar magic, diagnoses and rebuilds
 * archives entry by entry, and calls an archive intact when it reads through to its end.
 */
#pragma once

#include "engine.h"

namespace orvane::core {

class TarEngine final : public RepairEngine {
public:
    std::string_view display_name() const override { return "TAR"; }
    bool can_handle(const RepairInput& input) const override;
    Diagnosis diagnose(const RepairInput& input) const override;
    RepairResult repair(const RepairInput& input) const override;
    bool is_intact(ByteView data) const override;
};

}  // namespace orvane::core
