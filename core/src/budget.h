#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::core {

// What one phase of work on one input may cost (its diagnosis, or its intact check with the repair
// and its validation), counted across every check of it: the bytes that decoders produce and the
// decode work (bytes fed to decoders, scans, passes, candidates tried, and the part of a slow
// decoder's output that costs more than inflating it; one unit is about what inflating one byte
// costs). Both grow with the input as a Deflate stream of its size can expand; the output's floor
// lets every valid file whose content fits in 1 GiB be verified whole, the work's keeps a hostile
// input to about a second a phase whatever its headers claim.
class Budget {
public:
    static constexpr std::uint64_t kExpansion = 1032;
    static constexpr std::uint64_t kContent = std::uint64_t{1} << 30;
    static constexpr std::uint64_t kOutputFloor = kContent + (std::uint64_t{64} << 20);
    static constexpr std::uint64_t kWorkFloor = std::uint64_t{256} << 20;
    // The work a picture's decode may be granted, from the dimensions its header declares, where
    // the input's own bound is less: about a second of decoding.
    static constexpr std::uint64_t kPictureWork = std::uint64_t{2} << 30;

    explicit Budget(std::uint64_t input_size);
    Budget(std::uint64_t output_bound, std::uint64_t work_bound, std::uint64_t picture_work = 0)
        : output_bound_(output_bound),
          work_bound_(work_bound),
          output_left_(output_bound),
          work_left_(work_bound),
          picture_left_(picture_work) {}

    // Each counts `n` and answers whether it fitted; once one does not, the budget is spent for
    // good and the caller stops, treating what remains as not verified.
    bool produce(std::uint64_t n);
    bool work(std::uint64_t n);
    // Spends the budget for a reason the caller gives: a check that will not be run at all, such
    // as the decode of a picture too large to verify.
    void refuse(std::string why);
    // Raises the work left to what a picture's decode will cost by its declared dimensions, as far
    // as the picture allowance goes; a picture that costs more stops where the work runs out.
    void grant_picture(std::uint64_t n);
    // The system did not give memory asked for while this budget was current: nothing that failed
    // because of it says anything about the input. Allocates nothing.
    void out_of_memory();

    std::uint64_t output_left() const { return output_left_; }
    std::uint64_t work_left() const { return work_left_; }
    std::uint64_t output_used() const { return output_bound_ - output_left_; }
    std::uint64_t work_used() const { return work_bound_ - work_left_; }
    bool spent() const { return spent_; }
    // Why the check stopped, said to the person: the work limit unless refuse() gave a reason.
    std::string_view why() const;

private:
    std::uint64_t output_bound_;
    std::uint64_t work_bound_;
    std::uint64_t output_left_;
    std::uint64_t work_left_;
    std::uint64_t picture_left_;
    bool spent_ = false;
    bool out_of_memory_ = false;
    std::string why_;
};

// The log line of a check or repair that stopped at the budget.
inline constexpr std::string_view kBudgetLogLine =
    "Limite di lavoro per questo file raggiunto: il resto non è stato verificato.";
// Why a check stopped at the work limit, as the answers give it.
inline constexpr std::string_view kNotVerifiedText =
    "file non verificato fino alla fine: controllarlo per intero richiede più lavoro di quanto ne sia concesso a "
    "un file di queste dimensioni";

// Why a check stopped when the system had no memory left to give it.
inline constexpr std::string_view kOutOfMemoryText =
    "file non verificato: la memoria disponibile non è bastata per controllarlo per intero";

// Pictures are charged by the dimensions their header declares: up to this many pixels a picture
// is verified, a larger one is refused before it is decoded, with an answer that says so.
inline constexpr std::uint64_t kMaxPicturePixels = 200'000'000;
// False, with the budget spent, for a picture of more pixels than that.
bool picture_fits(Budget& budget, std::uint64_t width, std::uint64_t height);

// Makes one budget current for the input being worked on. The dispatcher opens one per phase; an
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

// The budget open on this thread, or null.
Budget* current_budget();

// Counts what this thread allocates through operator new while it is open, less what it frees
// meanwhile, against `bound`: for a library that builds its own structures from what it reads, where
// a few kilobytes can describe gigabytes of them. An allocation beyond the bound spends `budget` (the
// work limit) and fails as if memory had run out, so the library stops where it stands; past that
// only a little more is let through, enough for the callers to unwind. Scopes nest: an inner one
// counts on with the outer one's bound and budget.
class MemoryScope {
public:
    MemoryScope(Budget& budget, std::uint64_t bound);
    ~MemoryScope();
    MemoryScope(const MemoryScope&) = delete;
    MemoryScope& operator=(const MemoryScope&) = delete;

    // What the open scopes have counted so far, net; its highest value.
    static std::int64_t held();
    static std::int64_t peak();

private:
    bool outer_;
};

}  // namespace orvane::core
