#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "fs.h"

namespace orvane::core {

enum class BatchStatus : std::uint8_t { Recovered = 0, Partial = 1, Empty = 2, Unsupported = 3, Unrecoverable = 4 };

struct BatchItem {
    std::filesystem::path source;
    std::string detail;
    std::optional<std::filesystem::path> saved_path;  // only when something was written
    BatchStatus status = BatchStatus::Unrecoverable;
};

struct BatchReport {
    std::filesystem::path out_dir;
    std::vector<BatchItem> items;  // in byte order of the file names
};

// Repairs every regular file directly inside `source` into `out_dir`, each as a file repair would
// (its own budget), never overwriting; each copy takes its input's permission bits. Removes the
// temporaries that killed runs left in `out_dir` first. Fails only when `out_dir` cannot be created or is not a real
// folder (a link there is refused), or when `source` cannot be listed.
std::expected<BatchReport, fs::OsError> batch_repair(const EngineList& engines, const std::filesystem::path& source,
                                                     const std::filesystem::path& out_dir);

std::uint64_t count_by_status(std::span<const BatchItem> items, BatchStatus status);

// confidence * 100 in float arithmetic, halves away from zero, held to 0..255; NaN gives 0.
std::uint8_t confidence_value(float confidence);
// The same number followed by "%".
std::string confidence_percent(float confidence);

// out_dir / "{stem}{suffix}.{extension}", or "{stem}{suffix}" without an extension.
std::filesystem::path batch_output_path(const std::filesystem::path& out_dir, std::string_view stem,
                                        std::string_view suffix, const std::optional<std::string>& extension);

// Writes `data` as a new file at the first free name of stem[_N].ext in `out_dir`, N from 2 up to
// `last_counter`; a name taken by anything (a link included) is passed over, never written through.
// The name is chosen when the whole copy is renamed to it (fs::Dir::write_first_free), so two
// writers never take one name. Gives the written file's path.
std::expected<std::filesystem::path, fs::OsError> write_numbered_copy(
    const fs::Dir& out_dir, std::string_view stem, const std::optional<std::string>& extension, ByteView data,
    std::uint32_t mode = fs::kNewFileMode, std::int32_t last_counter = std::numeric_limits<std::int32_t>::max());

}  // namespace orvane::core
