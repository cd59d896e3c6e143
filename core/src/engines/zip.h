#pragma once

#include "engine.h"

namespace orvane::core {

// ZIP archives: finds the structures by their signatures and rebuilds the central directory and
// end record from the local headers. Entry data is copied as it is, never re-compressed.
class ZipEngine final : public RepairEngine {
public:
    std::string_view display_name() const override { return "ZIP/Office"; }
    bool can_handle(const RepairInput& input) const override;
    Diagnosis diagnose(const RepairInput& input) const override;
    RepairResult repair(const RepairInput& input) const override;
    bool is_intact(ByteView data) const override;
};

}  // namespace orvane::core
