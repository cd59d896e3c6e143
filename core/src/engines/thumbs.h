#pragma once

#include <cstddef>
#include <vector>

#include "engine.h"
#include "formats/zip.h"

namespace orvane::core {

// Copies of the spans from an FF D8 FF to the first FF D9 after it that decode whole, in input order.
std::vector<Bytes> carve_jpegs(ByteView data);

class ThumbsEngine final : public RepairEngine {
public:
    // The clock stamps the entries of the written archive.
    explicit ThumbsEngine(zip::Clock clock = zip::system_now) : clock_(std::move(clock)) {}

    std::string_view display_name() const override { return "Thumbs.db (miniature)"; }
    bool can_handle(const RepairInput& input) const override;
    Diagnosis diagnose(const RepairInput& input) const override;
    RepairResult repair(const RepairInput& input) const override;
    bool is_intact(ByteView data) const override;

private:
    zip::Clock clock_;
};

}  // namespace orvane::core
