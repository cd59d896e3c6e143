#include "budget.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::core {
namespace {

TEST(Budget, BoundsFollowTheInputSize) {
    const Budget small(0);
    EXPECT_EQ(small.output_left(), Budget::kOutputFloor);
    EXPECT_EQ(small.work_left(), Budget::kWorkFloor);
    const Budget sized(1000);
    EXPECT_EQ(sized.output_left(), 1000 * Budget::kExpansion + Budget::kOutputFloor);
    const Budget huge(std::numeric_limits<std::uint64_t>::max() / 2);
    EXPECT_EQ(huge.output_left(), std::numeric_limits<std::uint64_t>::max());
}

TEST(Budget, OnceOverItStaysSpent) {
    Budget b(100, 50);
    EXPECT_TRUE(b.produce(60));
    EXPECT_TRUE(b.work(50));
    EXPECT_FALSE(b.spent());
    EXPECT_FALSE(b.produce(41));
    EXPECT_TRUE(b.spent());
    EXPECT_EQ(b.output_left(), 0u);
    EXPECT_FALSE(b.produce(0));
    EXPECT_FALSE(b.work(0));
}

TEST(BudgetScope, NestedScopesShareTheOutermost) {
    BudgetScope outer(0);
    ASSERT_TRUE(outer->produce(10));
    {
        BudgetScope inner(1u << 30);
        EXPECT_EQ(&*inner, &*outer);
        EXPECT_EQ(inner->output_left(), Budget::kOutputFloor - 10);
    }
    Budget tight(1, 1);
    {
        BudgetScope forced(tight);
        BudgetScope joined(0);
        EXPECT_EQ(&*joined, &tight);
    }
    BudgetScope after(0);
    EXPECT_EQ(&*after, &*outer);
}

}  // namespace
}  // namespace orvane::core
