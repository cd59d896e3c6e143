#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "engine.h"
#include "formats/gzip.h"

namespace orvane::core {

class GzipEngine final : public RepairEngine {
public:
    // A damaged stream's content is held in memory for its copy: up to `memory_cap` bytes when
    // given, else up to what the system can still give. The check of a whole stream keeps none.
    explicit GzipEngine(std::optional<std::uint64_t> memory_cap = std::nullopt) : memory_cap_(memory_cap) {}

    std::string_view display_name() const override { return "GZIP"; }
    bool can_handle(const RepairInput& input) const override;
    Diagnosis diagnose(const RepairInput& input) const override;
    RepairResult repair(const RepairInput& input) const override;
    bool is_intact(ByteView data) const override;
    std::optional<RepairResult> repair_if_needed(const RepairInput& input) const override;
    Checked diagnose_and_repair(const RepairInput& input) const override;

    // The content up to the memory cap.
    gzip::Decoded gunzip_lenient(ByteView data) const { return gzip::decode(data, memory_cap()); }
    // The whole stream, bounded by the current budget only.
    static gzip::Summary scan(ByteView data) { return gzip::scan(data, kNoLimit); }

    // Name for the decoded copy: ".tgz" becomes ".tar", ".gz" goes. The bytes of the input's name
    // are kept as they are, valid UTF-8 or not.
    static std::optional<std::string> output_name(const std::optional<std::filesystem::path>& path);

private:
    static void add_findings(Diagnosis& diagnosis, const gzip::Summary& decoded);
    static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t memory_cap() const;
    static gzip::Summary scan_keeping(ByteView data, Bytes& content);
    std::optional<RepairResult> repair_unless_whole(const RepairInput& input, const gzip::Summary& scanned,
                                                    Bytes content) const;
    RepairResult repair_after(const RepairInput& input, const gzip::Summary& scanned, Bytes content) const;

    std::optional<std::uint64_t> memory_cap_;
};

}  // namespace orvane::core
