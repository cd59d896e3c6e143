#pragma once

#include "engine.h"

namespace orvane::core {

class JpegEngine final : public RepairEngine {
public:
    std::string_view display_name() const override { return "JPEG"; }
    bool can_handle(const RepairInput& input) const override;
    Diagnosis diagnose(const RepairInput& input) const override;
    RepairResult repair(const RepairInput& input) const override;
    bool is_intact(ByteView data) const override;
    // The input is decoded once for the diagnosis, the intact check and the repair.
    std::optional<RepairResult> repair_if_needed(const RepairInput& input) const override;
    Checked diagnose_and_repair(const RepairInput& input) const override;

private:
    template <class Decodes>
    static Diagnosis diagnosis_of(ByteView data, Decodes decodes);
    // `input_decodes`: the input's own decode, when it is known.
    RepairResult repair_after(const RepairInput& input, std::optional<bool> input_decodes) const;
};

}  // namespace orvane::core
