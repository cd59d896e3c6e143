/*
 * Repairs every file of a folder into an output folder beside it, or under dest, and summarizes
 * the batch report for the page. The output folder is named after the input folder, and
 * core::batch_repair does the work. A failure of the whole batch rejects the call, while per-file
 * outcomes are listed and counted by status.
 */
#include <fmt/format.h>

#include "batch.h"
#include "command_set.h"
#include "fs.h"
#include "paths.h"
#include "results.h"

namespace orvane::app {

namespace {

namespace paths = core::paths;

constexpr std::string_view kFolderFailed = "Impossibile elaborare la cartella: {}";
constexpr std::string_view kOutputFolder = "{} - recuperati";
constexpr std::string_view kNoName = "cartella";

}  // namespace

Reply repair_folder(const std::string& path, const std::optional<std::string>& dest) {
    const core::EngineList engines = core::default_engines();
    const auto own_name = paths::last_component(path);
    // For "/data/Foto" with no dest this gives "/data/Foto - recuperati"; a path with no last
    // component uses kNoName.
    const std::string name =
        fmt::format(fmt::runtime(kOutputFolder), own_name ? json_text(*own_name) : std::string(kNoName));
    const std::filesystem::path out_dir = dest ? paths::join(*dest, name) : paths::replace_last_component(path, name);
    (void)core::fs::create_dir_all(out_dir);  // the batch makes it again and reports the failure

    const auto report = core::batch_repair(engines, path, out_dir);
    if (!report) return std::unexpected(fmt::format(fmt::runtime(kFolderFailed), report.error().text()));

    FolderRepairResult result;
    result.out_dir = report->out_dir.native();
    // An item whose source has no last component is listed with an empty name.
    for (const auto& item : report->items)
        result.items.push_back({paths::last_component(item.source).value_or(std::string()),
                                std::string(status_word(item.status)), item.detail});
    result.total = report->items.size();
    result.recovered = core::count_by_status(report->items, core::BatchStatus::Recovered);
    result.partial = core::count_by_status(report->items, core::BatchStatus::Partial);
    result.empty = core::count_by_status(report->items, core::BatchStatus::Empty);
    result.unsupported = core::count_by_status(report->items, core::BatchStatus::Unsupported);
    // Unrecoverable items are what the page counts as failed.
    result.failed = core::count_by_status(report->items, core::BatchStatus::Unrecoverable);
    return result.to_json();
}

}  // namespace orvane::app
