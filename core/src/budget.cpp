#include "budget.h"

#include <limits>

namespace orvane::core {

namespace {

thread_local Budget* current = nullptr;

std::uint64_t bound(std::uint64_t input_size, std::uint64_t floor) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (input_size > (max - floor) / Budget::kExpansion) return max;
    return input_size * Budget::kExpansion + floor;
}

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

Budget::Budget(std::uint64_t input_size)
    : output_left_(bound(input_size, kOutputFloor)), work_left_(bound(input_size, kWorkFloor)) {}

bool Budget::produce(std::uint64_t n) { return take(output_left_, n, spent_); }

bool Budget::work(std::uint64_t n) { return take(work_left_, n, spent_); }

BudgetScope::BudgetScope(std::uint64_t input_size)
    : own_(input_size), budget_(current ? current : &own_), previous_(current) {
    current = budget_;
}

BudgetScope::BudgetScope(Budget& budget) : own_(0, 0), budget_(&budget), previous_(current) {
    current = budget_;
}

BudgetScope::~BudgetScope() { current = previous_; }

}  // namespace orvane::core
