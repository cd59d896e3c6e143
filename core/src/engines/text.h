#pragma once

#include <optional>
#include <string>

#include "engine.h"

namespace orvane::core {

class TextEngine final : public RepairEngine {
public:
    std::string_view display_name() const override { return "Testo"; }
    bool can_handle(const RepairInput& input) const override;
    Diagnosis diagnose(const RepairInput& input) const override;
    RepairResult repair(const RepairInput& input) const override;
    bool is_intact(ByteView data) const override;

    // The text as UTF-8, without the mark that chose its decoding.
    static std::optional<Bytes> decode_text(ByteView data);
};

}  // namespace orvane::core
