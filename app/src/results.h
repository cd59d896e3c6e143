/*
 * Declares the word lookups and the result records that the file and folder repair commands fill
 * in and turn into JSON.
 */
#pragma once

// The objects that answer the repair commands, with their keys in the order the page reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "engine.h"

namespace orvane::app {

// Each returns the last word of its table for a value past the table's end.
std::string_view severity_word(core::Severity severity);
std::string_view format_word(core::FormatKind kind);
std::string_view status_word(core::BatchStatus status);

struct FileRepairIssue {
    std::string severity, code, message;
};

struct FileRepairResult {
    bool ok = false;
    std::string format;
    std::vector<FileRepairIssue> issues;
    std::uint8_t confidence = 0;
    bool validated = false;
    // partial and error are written as null in the JSON when they are absent.
    std::optional<std::string> partial;
    // A path; to_json writes it through encode_path, not as plain text.
    std::optional<std::string> saved_to;
    std::vector<std::string> log;
    std::optional<std::string> error;
    bool healthy = false;

    Json to_json() const;
};

struct FolderRepairItem {
    std::string name, status, detail;
};

struct FolderRepairResult {
    std::string out_dir;
    std::uint64_t total = 0, recovered = 0, partial = 0, empty = 0, unsupported = 0, failed = 0;
    std::vector<FolderRepairItem> items;

    Json to_json() const;
};

}  // namespace orvane::app
