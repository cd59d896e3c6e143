#pragma once

#include "engine.h"
#include "formats/pdf_document.h"

namespace orvane::core {

class PdfEngine final : public RepairEngine {
public:
    std::string_view display_name() const override { return "PDF"; }
    bool can_handle(const RepairInput& input) const override;
    Diagnosis diagnose(const RepairInput& input) const override;
    RepairResult repair(const RepairInput& input) const override;
    bool is_intact(ByteView data) const override;
    Checked diagnose_and_repair(const RepairInput& input) const override;

    // "%PDF-" wholly within the first 1029 bytes, starting at offset 1024 at the latest.
    static bool has_header(ByteView data);

private:
    // `found`: what the strict check found wrong with the input, when it ran.
    RepairResult repair_after(const RepairInput& input, const pdf::Fault* found) const;
};

}  // namespace orvane::core
