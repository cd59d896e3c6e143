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

// Puts the copy into its folder under `name`, replacing whatever has that name but the input.
core::fs::Result<void> save_copy(const core::fs::Dir& folder, const std::string& name, const std::string& source,
                                 core::ByteView data) {
    // The input is never touched: a copy name that already is the input, or a link to it, is
    // refused rather than replaced.
    const auto source_meta = core::fs::metadata(source);
    const auto same = [&](const core::fs::Result<core::fs::Metadata>& m) {
        return source_meta && m && m->device == source_meta->device && m->inode == source_meta->inode;
    };
    if (same(folder.symlink_metadata(name)) || same(folder.metadata(name)))
        return std::unexpected(core::fs::OsError{EEXIST});
    // A copy never grants more than its input.
    const std::uint32_t mode = source_meta ? source_meta->permissions : core::fs::kNewFileMode;
    return folder.replace_file(name, data, mode);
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

    const auto [diagnosis, outcome] = core::run_diagnosis_and_repair(engines, std::move(input));
    if (diagnosis)
        for (const auto& issue : diagnosis->issues)
            result.issues.push_back({std::string(severity_word(issue.severity)), issue.code, issue.message});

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
    const std::filesystem::path target = dest ? paths::join(paths::join(*dest, kCopyFolder), name)
                                              : paths::replace_last_component(path, name);
    const std::filesystem::path parent = target.parent_path();
    // The copy's folder is held open from here on; a folder that cannot be made is the failure shown.
    auto folder = dest ? core::fs::Dir::create(parent) : core::fs::Dir::open(parent.empty() ? "." : parent);
    if (folder) folder->remove_stale_temporaries();
    const auto saved = folder ? save_copy(*folder, name, path, core::as_view(outcome->output))
                              : core::fs::Result<void>(std::unexpected(folder.error()));
    if (!saved) {
        // Telling the person the repair worked when nothing was saved would lose their data.
        result.ok = false;
        result.error = fmt::format(fmt::runtime(kSaveFailed), saved.error().text());
        return result.to_json();
    }
    // The path itself: its folder may have a name that is not UTF-8, which the answer keeps.
    result.saved_to = target.native();
    return result.to_json();
}

}  // namespace orvane::app
