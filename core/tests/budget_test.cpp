#include "budget.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::core {
namespace {

// Every input may produce 1 GiB and more, so a valid file whose content fits is verified whole;
// beyond about a megabyte the bounds grow as Deflate can expand the input.
TEST(Budget, BoundsFollowTheInputSize) {
    const Budget small(0);
    EXPECT_EQ(small.output_left(), Budget::kOutputFloor);
    EXPECT_GE(small.output_left(), std::uint64_t{1} << 30);
    EXPECT_EQ(small.work_left(), Budget::kWorkFloor);
    const Budget sized(1000);
    EXPECT_EQ(sized.output_left(), Budget::kOutputFloor);
    EXPECT_EQ(sized.work_left(), 1000 * Budget::kExpansion + Budget::kWorkFloor);
    const Budget large(std::uint64_t{2} << 20);
    EXPECT_EQ(large.output_left(), (std::uint64_t{2} << 20) * Budget::kExpansion + Budget::kOutputFloor - Budget::kContent);
    const Budget huge(std::numeric_limits<std::uint64_t>::max() / 2);
    EXPECT_EQ(huge.output_left(), std::numeric_limits<std::uint64_t>::max());
}

// A picture's decode is given at least the work it costs, from an allowance that it spends; a
// budget already spent gets nothing.
TEST(Budget, PicturesAreGrantedUpToTheAllowance) {
    Budget b(0, 10, 100);
    b.grant_picture(60);
    EXPECT_EQ(b.work_left(), 60u);
    b.grant_picture(60);
    EXPECT_EQ(b.work_left(), 60u);
    EXPECT_TRUE(b.work(55));
    b.grant_picture(500);
    EXPECT_EQ(b.work_left(), 50u);
    EXPECT_TRUE(b.work(50));
    EXPECT_EQ(b.work_used(), 105u);
    b.refuse("troppo grande");
    b.grant_picture(1);
    EXPECT_EQ(b.work_left(), 0u);
    EXPECT_TRUE(b.spent());
    EXPECT_EQ(b.why(), "troppo grande");
    EXPECT_EQ(Budget(0, 0).why(), kNotVerifiedText);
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
