#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::core {

// What one input may cost, counted across every check and repair of it: the bytes that decoders
// produce (bounded by what a Deflate stream of the input's size can expand to) and the decode work
// (bytes fed to decoders, scans, passes, candidates tried; one unit is about one byte handled).
// A hostile input thus ends in seconds whatever its headers claim, while real files, which expand
// far less than Deflate's limit, are never cut.
class Budget {
public:
    static constexpr std::uint64_t kExpansion = 1032;
    static constexpr std::uint64_t kOutputFloor = std::uint64_t{64} << 20;
    static constexpr std::uint64_t kWorkFloor = std::uint64_t{256} << 20;

    explicit Budget(std::uint64_t input_size);
    Budget(std::uint64_t output_bound, std::uint64_t work_bound)
        : output_left_(output_bound), work_left_(work_bound) {}

    // Each counts `n` and answers whether it fitted; once one does not, the budget is spent for
    // good and the caller stops, treating what remains as not verified.
    bool produce(std::uint64_t n);
    bool work(std::uint64_t n);

    std::uint64_t output_left() const { return output_left_; }
    std::uint64_t work_left() const { return work_left_; }
    bool spent() const { return spent_; }

private:
    std::uint64_t output_left_;
    std::uint64_t work_left_;
    bool spent_ = false;
};

// The log line of a check or repair that stopped at the budget.
inline constexpr std::string_view kBudgetLogLine =
    "Limite di lavoro per questo file raggiunto: il resto non è stato verificato.";

// Makes one budget current for the input being worked on. The dispatcher opens one per input; an
// engine entry point opens one for the bytes it was given, which joins the dispatcher's when there
// is one, so the checks, the repair and its validation share a single budget. Per thread.
class BudgetScope {
public:
    explicit BudgetScope(std::uint64_t input_size);
    // Makes `budget` current whatever is open (tests, and callers that set their own bounds).
    explicit BudgetScope(Budget& budget);
    ~BudgetScope();
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

    Budget& operator*() const { return *budget_; }
    Budget* operator->() const { return budget_; }

private:
    Budget own_;
    Budget* budget_;
    Budget* previous_;
};

}  // namespace orvane::core
