#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine.h"
#include "formats/gzip.h"

namespace orvane::core {

class GzipEngine final : public RepairEngine {
public:
    // Content beyond this is not decoded, so a small file cannot exhaust memory: such a stream is
    // reported as too large to check, and not repaired.
    static constexpr std::uint64_t kContentLimit = std::uint64_t{2} << 30;

    explicit GzipEngine(std::uint64_t content_limit = kContentLimit) : content_limit_(content_limit) {}

    std::string_view display_name() const override { return "GZIP"; }
    bool can_handle(const RepairInput& input) const override;
    Diagnosis diagnose(const RepairInput& input) const override;
    RepairResult repair(const RepairInput& input) const override;
    bool is_intact(ByteView data) const override;
    std::optional<RepairResult> repair_if_needed(const RepairInput& input) const override;
    Checked diagnose_and_repair(const RepairInput& input) const override;

    gzip::Decoded gunzip_lenient(ByteView data) const { return gzip::decode(data, content_limit_); }
    gzip::Summary scan(ByteView data) const { return gzip::scan(data, content_limit_); }

    // Name for the decoded copy: ".tgz" becomes ".tar", ".gz" goes. The bytes of the input's name
    // are kept as they are, valid UTF-8 or not.
    static std::optional<std::string> output_name(const std::optional<std::filesystem::path>& path);

private:
    static void add_findings(Diagnosis& diagnosis, const gzip::Summary& decoded);
    gzip::Summary scan_keeping(ByteView data, Bytes& content) const;
    RepairResult repair_after(const RepairInput& input, const gzip::Summary& scanned, Bytes content) const;

    std::uint64_t content_limit_;
};

}  // namespace orvane::core
