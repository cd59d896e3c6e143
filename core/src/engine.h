#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace orvane::core {

using ByteView = std::span<const std::uint8_t>;

enum class Severity : std::uint8_t { Ok = 0, Minor = 1, Major = 2, Critical = 3 };

enum class FormatKind : std::uint8_t { Zip = 0, Png = 1, Jpeg = 2, Pdf = 3, Gzip = 4, Unknown = 5 };

struct RepairInput {
    Bytes data;
    std::optional<std::filesystem::path> path;
};

struct Issue {
    std::optional<std::uint64_t> offset;
    std::string code;
    std::string message;
    Severity severity = Severity::Ok;
};

struct Diagnosis {
    std::string format;
    std::vector<Issue> issues;
};

struct RepairOutcome {
    Bytes output;
    std::vector<std::string> log;
    std::optional<std::string> partial;
    std::optional<std::string> extension;
    std::optional<std::string> file_name;
    float confidence = 0.0f;
    bool validated = false;
    bool healthy = false;
    // Present when a check could not be run to its end (more work than the input is allowed, a
    // picture too large to verify); says why. Such an outcome never says the input is damaged or
    // partial, and carries no copy identical to the input.
    std::optional<std::string> unverified;
};

// Only the message is ever shown; a wrapped cause contributes its own text and nothing else.
struct RepairError {
    std::string message;
};

using RepairResult = std::expected<RepairOutcome, RepairError>;

class RepairEngine {
public:
    virtual ~RepairEngine() = default;
    virtual std::string_view display_name() const = 0;
    virtual bool can_handle(const RepairInput& input) const = 0;
    virtual Diagnosis diagnose(const RepairInput& input) const = 0;
    virtual RepairResult repair(const RepairInput& input) const = 0;
    virtual bool is_intact(ByteView data) const = 0;

    // The dispatcher's road: nothing when `is_intact` holds for the input's bytes, otherwise what
    // `repair` gives; an intact check that the budget stopped gives an unverified outcome instead.
    // An engine whose intact test already does the work its repair starts with answers both from
    // one pass.
    virtual std::optional<RepairResult> repair_if_needed(const RepairInput& input) const;

    struct Checked {
        Diagnosis diagnosis;
        std::optional<RepairResult> repaired;  // as repair_if_needed gives it
    };
    // The diagnosis, then the dispatcher's road, for one input, each with a budget of its own as
    // two separate calls would have. An engine whose diagnosis decodes what its repair decodes
    // again answers both from one pass, under one budget.
    virtual Checked diagnose_and_repair(const RepairInput& input) const;
};

// What a check stopped by the current budget adds to a diagnosis, and what it makes of an outcome;
// nothing when the budget was not spent. `damage_found`: the intact check ran whole and refused the
// input, so only the repair was stopped.
void note_unverified(Diagnosis& diagnosis);
void note_unverified(RepairResult& repaired, ByteView input, bool damage_found);
// A reason as the budget gives it (lower case, no full stop) as a sentence.
std::string sentence(std::string_view why);

// The dispatcher's road once the intact check has answered under the current budget: nothing for
// an intact input; otherwise what `repair` gives, or the unverified answer when the check stopped.
std::optional<RepairResult> repair_unless_intact(const RepairInput& input, bool intact,
                                                 const std::function<RepairResult()>& repair);

using EngineList = std::vector<std::unique_ptr<RepairEngine>>;

FormatKind sniff_format(ByteView data);

// A fresh list in dispatch priority order.
EngineList default_engines();

inline ByteView as_view(const Bytes& b) { return ByteView(b.data(), b.size()); }

}  // namespace orvane::core
