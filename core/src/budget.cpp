/*
 * Keeps the cost accounting for one input on each thread: bounds are worked out from the input
 * size, and two charge functions draw them down. The budget in force is held in a thread-local
 * pointer. A failed charge or a refusal spends the budget for good, so every later charge fails.
 * Scopes set that pointer when made and put back the previous one when destroyed, so they must
 * close in reverse order.
 */
#include "budget.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace orvane::core {

namespace {

thread_local Budget* current = nullptr;

// input_size × kExpansion, held to at least `least`, plus `extra`; saturating.
std::uint64_t bound(std::uint64_t input_size, std::uint64_t least, std::uint64_t extra) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The overflow test comes before the multiply; past it the bound saturates. Example: a 1 MiB
    // input with extra kWorkFloor gives 1,082,130,432 + 268,435,456.
    if (input_size > (max - extra) / Budget::kExpansion) return max;
    return std::max(input_size * Budget::kExpansion, least) + extra;
}

// A charge over what is left empties that counter and spends the whole budget, so both counters
// refuse from then on.
bool take(std::uint64_t& left, std::uint64_t n, bool& spent) {
    if (spent) return false;
    if (n > left) {
        left = 0;
        spent = true;
        return false;
    }
    left -= n;
    return true;
}

}  // namespace

// Even an empty input gets kOutputFloor of output, since kContent is the least and the 64 MiB
// margin is added after.
Budget::Budget(std::uint64_t input_size)
    : Budget(bound(input_size, kContent, kOutputFloor - kContent), bound(input_size, 0, kWorkFloor), kPictureWork) {}

bool Budget::produce(std::uint64_t n) { return take(output_left_, n, spent_); }

bool Budget::work(std::uint64_t n) { return take(work_left_, n, spent_); }

void Budget::refuse(std::string why) {
    if (!spent_) why_ = std::move(why);
    spent_ = true;
}

void Budget::out_of_memory() {
    if (!spent_) out_of_memory_ = true;
    spent_ = true;
}

void Budget::grant_picture(std::uint64_t n) {
    const std::uint64_t want = std::min(n, picture_left_);
    // Example: work left 100, n 500, allowance 300 gives want 300, granted 200, work left 300.
    // work_bound_ grows by the same amount so work_used() stays correct.
    if (spent_ || work_left_ >= want) return;
    const std::uint64_t granted = want - work_left_;
    picture_left_ -= granted;
    work_left_ += granted;
    work_bound_ += granted;
}

bool picture_fits(Budget& budget, std::uint64_t width, std::uint64_t height) {
    const std::uint64_t pixels = width * height;  // both under 2^32
    if (pixels <= kMaxPicturePixels) return true;
    budget.refuse(fmt::format("l'immagine è troppo grande per essere verificata: {} megapixel dichiarati, oltre il "
                              "limite di {}",
                              (pixels + 999'999) / 1'000'000, kMaxPicturePixels / 1'000'000));
    return false;
}

std::string_view Budget::why() const {
    if (out_of_memory_) return kOutOfMemoryText;
    return why_.empty() ? kNotVerifiedText : std::string_view(why_);
}

BudgetScope::BudgetScope(std::uint64_t input_size)
    : own_(current ? Budget(0, 0) : Budget(input_size)), budget_(current ? current : &own_), previous_(current) {
    current = budget_;
}

BudgetScope::BudgetScope(Budget& budget) : own_(0, 0), budget_(&budget), previous_(current) {
    current = budget_;
}

BudgetScope::~BudgetScope() { current = previous_; }

Budget* current_budget() { return current; }

}  // namespace orvane::core
