#include <cerrno>

#include <fmt/format.h>

#include "batch.h"
#include "command_set.h"
#include "dispatch.h"
#include "fs.h"
#include "paths.h"
#include "results.h"

namespace orvane::app {

namespace {

namespace paths = core::paths;

constexpr std::string_view kReadFailed = "Impossibile leggere il file: {}";
constexpr std::string_view kRepairFailed = "Riparazione non riuscita: {}";
constexpr std::string_view kSaveFailed = "Impossibile salvare la copia: {}";
constexpr std::string_view kCopyFolder = "Orvane - recuperati";

// "{stem}.orvane.{ext}" or "{stem}.orvane", from the engine's name and extension when it gives them.
std::string copy_name(const std::string& source, const core::RepairOutcome& outcome) {
    const std::string base =
        outcome.file_name ? *outcome.file_name : paths::last_component(source).value_or(std::string());
    std::string stem;
    if (auto own = paths::stem(base))
        stem = json_text(*own);
    else
        stem = base == ".." ? ".." : "output";
    std::optional<std::string> extension = outcome.extension;
    if (!extension)
        if (auto own = paths::extension(base)) extension = json_text(*own);
    return extension ? fmt::format("{}.orvane.{}", stem, *extension) : fmt::format("{}.orvane", stem);
}

}  // namespace

Json repair_file(const std::string& path, const std::optional<std::string>& dest) {
    const core::EngineList engines = core::default_engines();
    FileRepairResult result;

    auto data = core::fs::read_file(path);
    if (!data) {
        result.error = fmt::format(fmt::runtime(kReadFailed), data.error().text());
        return result.to_json();
    }
    core::RepairInput input{std::move(*data), std::filesystem::path(path)};
    result.format = format_word(core::sniff_format(core::as_view(input.data)));

    if (auto diagnosis = core::run_diagnosis(engines, input))
        for (const auto& issue : diagnosis->issues)
            result.issues.push_back({std::string(severity_word(issue.severity)), issue.code, issue.message});

    const core::RepairResult outcome = core::run_repair(engines, std::move(input));
    if (!outcome) {
        result.error = fmt::format(fmt::runtime(kRepairFailed), outcome.error().message);
        return result.to_json();
    }
    result.ok = true;
    result.confidence = core::confidence_value(outcome->confidence);
    result.validated = outcome->validated;
    result.partial = outcome->partial;
    result.log = outcome->log;
    result.healthy = outcome->healthy;
    if (outcome->healthy || outcome->output.empty()) return result.to_json();

    const std::string name = copy_name(path, *outcome);
    std::filesystem::path target;
    if (dest) {
        const std::filesystem::path folder = paths::join(*dest, kCopyFolder);
        (void)core::fs::create_dir_all(folder);  // a failure shows in the write
        target = paths::join(folder, name);
    } else {
        target = paths::replace_last_component(path, name);
    }
    // The input is never touched: a copy name that already leads to the input itself (a link left
    // there, or an engine-given name equal to the input's) is refused instead of overwritten.
    const auto source_meta = core::fs::metadata(path);
    const auto target_meta = core::fs::metadata(target);
    if (source_meta && target_meta && source_meta->device == target_meta->device &&
        source_meta->inode == target_meta->inode) {
        result.ok = false;
        result.error = fmt::format(fmt::runtime(kSaveFailed), core::fs::OsError{EEXIST}.text());
        return result.to_json();
    }
    if (auto written = core::fs::write_file(target, core::as_view(outcome->output)); !written) {
        // Telling the person the repair worked when nothing was saved would lose their data.
        result.ok = false;
        result.error = fmt::format(fmt::runtime(kSaveFailed), written.error().text());
        return result.to_json();
    }
    result.saved_to = paths::display(target);
    return result.to_json();
}

}  // namespace orvane::app
