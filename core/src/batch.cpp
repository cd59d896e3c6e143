#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "dispatch.h"
#include "formats/utf.h"
#include "paths.h"

namespace orvane::core {

namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kReadFailed = "lettura fallita: {}";
constexpr std::string_view kEmptyFile = "file vuoto (0 byte)";
constexpr std::string_view kNoEngine = "nessun motore per questo formato";
constexpr std::string_view kRepairError = "errore: {}";
constexpr std::string_view kNothingRecovered = "nessun dato recuperabile";
constexpr std::string_view kWriteFailed = "scrittura fallita: {}";
constexpr std::string_view kConfidence = "confidenza {}";
constexpr std::string_view kPartialRecovery = "recupero parziale";

std::string output_name(std::string_view stem, std::string_view suffix, const std::optional<std::string>& extension) {
    return extension ? fmt::format("{}{}.{}", stem, suffix, *extension) : fmt::format("{}{}", stem, suffix);
}

BatchItem repair_read(const EngineList& engines, RepairInput input, const fs::Dir& out_dir) {
    const fsys::path source = *input.path;
    BatchItem item{source, {}, std::nullopt, BatchStatus::Unrecoverable};
    if (input.data.empty()) {
        item.detail = kEmptyFile;
        item.status = BatchStatus::Empty;
        return item;
    }
    // Each file through the dispatcher alone, with the budget a file repair would give it: a file's
    // answer never depends on the files before it.
    if (!choose_engine(engines, input)) {
        item.detail = kNoEngine;
        item.status = BatchStatus::Unsupported;
        return item;
    }
    const RepairResult outcome = run_repair(engines, std::move(input));
    if (!outcome) {
        item.detail = fmt::format(fmt::runtime(kRepairError), outcome.error().message);
        return item;
    }
    if (outcome->output.empty()) {
        // Not checked to its end: nothing is known against the file, it is only beyond what is verified here.
        if (outcome->unverified) {
            item.detail = *outcome->unverified;
            item.status = BatchStatus::Unsupported;
            return item;
        }
        item.detail = kNothingRecovered;
        return item;
    }

    const std::string base = outcome->file_name ? *outcome->file_name : paths::last_component(source).value_or("");
    const auto base_stem = paths::stem(base);
    const std::string stem = base_stem ? utf::decode_utf8_lossy(std::string_view(*base_stem)) : "file";
    std::optional<std::string> extension = outcome->extension;
    if (!extension)
        if (auto own = paths::extension(base)) extension = utf::decode_utf8_lossy(std::string_view(*own));

    // A copy never grants more than its input.
    const auto source_meta = fs::metadata(source);
    const std::uint32_t mode = source_meta ? source_meta->permissions : fs::kNewFileMode;
    auto saved = write_numbered_copy(out_dir, stem, extension, as_view(outcome->output), mode);
    if (!saved) {
        item.detail = fmt::format(fmt::runtime(kWriteFailed), saved.error().text());
        return item;
    }
    item.saved_path = std::move(*saved);
    if (outcome->unverified) {
        item.detail = *outcome->unverified;
        item.status = BatchStatus::Partial;
    } else if (outcome->partial) {
        item.detail = *outcome->partial;
        item.status = BatchStatus::Partial;
    } else if (outcome->validated) {
        item.detail = fmt::format(fmt::runtime(kConfidence), confidence_percent(outcome->confidence));
        item.status = BatchStatus::Recovered;
    } else {
        item.detail = kPartialRecovery;
        item.status = BatchStatus::Partial;
    }
    return item;
}

BatchItem repair_one(const EngineList& engines, const fsys::path& source, const fs::Dir& out_dir) {
    auto data = fs::read_file(source);
    if (!data) return {source, fmt::format(fmt::runtime(kReadFailed), data.error().text()), std::nullopt,
                       BatchStatus::Unrecoverable};
    return repair_read(engines, RepairInput{std::move(*data), source}, out_dir);
}

}  // namespace

std::expected<BatchReport, fs::OsError> batch_repair(const EngineList& engines, const fsys::path& source,
                                                     const fsys::path& out_dir) {
    // Held open, so every copy lands in the folder that was checked, whatever its path leads to later.
    auto out = fs::Dir::create(out_dir);
    if (!out) return std::unexpected(out.error());
    out->remove_stale_temporaries();
    auto entries = fs::list_dir(source);
    if (!entries) return std::unexpected(entries.error());

    // Only regular files after following links: folders, broken links, FIFOs and devices are left
    // out, so nothing here can block or read without end.
    std::vector<fsys::path> files;
    for (auto& entry : *entries) {
        const auto meta = fs::metadata(entry);
        if (meta && meta->type == fs::FileType::Regular) files.push_back(std::move(entry));
    }
    // Byte order of the whole paths; they share their folder, so this is the names' byte order.
    std::sort(files.begin(), files.end(),
              [](const fsys::path& a, const fsys::path& b) { return a.native() < b.native(); });

    BatchReport report{out_dir, {}};
    report.items.reserve(files.size());
    for (const auto& file : files) report.items.push_back(repair_one(engines, file, *out));
    return report;
}

std::uint64_t count_by_status(std::span<const BatchItem> items, BatchStatus status) {
    return static_cast<std::uint64_t>(
        std::count_if(items.begin(), items.end(), [status](const BatchItem& i) { return i.status == status; }));
}

std::uint8_t confidence_value(float confidence) {
    const float scaled = confidence * 100.0f;
    if (std::isnan(scaled)) return 0;
    const float rounded = std::round(scaled);
    if (rounded <= 0.0f) return 0;
    if (rounded >= 255.0f) return 255;
    return static_cast<std::uint8_t>(rounded);
}

std::string confidence_percent(float confidence) { return fmt::format("{}%", confidence_value(confidence)); }

fsys::path batch_output_path(const fsys::path& out_dir, std::string_view stem, std::string_view suffix,
                             const std::optional<std::string>& extension) {
    return paths::join(out_dir, output_name(stem, suffix, extension));
}

std::expected<fsys::path, fs::OsError> write_numbered_copy(const fs::Dir& out_dir, std::string_view stem,
                                                           const std::optional<std::string>& extension,
                                                           ByteView data, std::uint32_t mode,
                                                           std::int32_t last_counter) {
    // Name i is the plain name, then the suffixes _2, _3, ...; the counter ends at last_counter
    // instead of wrapping.
    const auto name_for = [&](std::uint32_t i) -> std::optional<std::string> {
        if (i == 0) return output_name(stem, "", extension);
        const std::int64_t counter = std::int64_t{i} + 1;
        if (counter > last_counter) return std::nullopt;
        return output_name(stem, fmt::format("_{}", counter), extension);
    };
    auto written = out_dir.write_first_free(name_for, data, mode);
    if (!written) return std::unexpected(written.error());
    return paths::join(out_dir.path(), *written);
}

}  // namespace orvane::core
