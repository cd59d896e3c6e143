#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine.h"
#include "formats/zip.h"

namespace orvane::core {

// Office Open XML packages: ZIP archives whose "[Content_Types].xml" reads whole.
class OfficeEngine final : public RepairEngine {
public:
    // The repack holds each part whole, and the writer's compressed copy beside it, so there a part
    // above this size counts as unreadable and one repair stays well under 1 GiB; checking a part
    // streams it and needs no bound.
    static constexpr std::uint64_t kMaxPartSize = std::uint64_t{256} << 20;

    explicit OfficeEngine(zip::Clock clock = zip::system_now, std::uint64_t max_part_size = kMaxPartSize)
        : clock_(std::move(clock)), max_part_size_(max_part_size) {}

    std::string_view display_name() const override { return "Office (OOXML)"; }
    bool can_handle(const RepairInput& input) const override;
    Diagnosis diagnose(const RepairInput& input) const override;
    RepairResult repair(const RepairInput& input) const override;
    bool is_intact(ByteView data) const override;

    // The whole content of the entry of exactly that name, within the part bound; none for any failure.
    std::optional<Bytes> read_zip_entry(ByteView data, std::string_view name) const;

    // Lower-cased extension of the file name of `input.path`.
    static std::optional<std::string> input_extension(const RepairInput& input);

private:
    // The repair itself, under the budget that `repair` opened.
    RepairResult repack(const RepairInput& input) const;

    zip::Clock clock_;
    std::uint64_t max_part_size_;
};

}  // namespace orvane::core
