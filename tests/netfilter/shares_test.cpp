// What each account may hold of the proxy face's limits: connections and
// exchanges against a cap, bytes against the memory budget.
#include "proxy_core.h"

#include <gtest/gtest.h>

namespace {

using dwplatform::netfilter::detail::Shares;

constexpr std::uint32_t kKid = 1, kOther = 65534, kSystem = 0;

// Takes as many as the account is given; returns that count.
std::size_t TakeAll(Shares& shares, std::uint32_t account, std::size_t cap) {
    std::size_t n = 0;
    while (n <= cap && shares.Take(account, Shares::kClients, cap)) ++n;
    return n;
}

TEST(SharesTest, OneAccountNeverTakesWhatOthersNeed) {
    Shares shares;
    constexpr std::size_t kCap = 800;
    // Alone, an account takes all but the eighth kept for others.
    EXPECT_EQ(TakeAll(shares, kKid, kCap), 700u);
    // Another account is still given connections: the refusals fall on the first.
    EXPECT_EQ(TakeAll(shares, kOther, kCap), 350u);
    EXPECT_FALSE(shares.Take(kKid, Shares::kClients, kCap));
    // The first gets more again only once within its new share (700 / 2).
    for (int i = 0; i < 350; ++i) shares.Give(kKid, Shares::kClients);
    EXPECT_FALSE(shares.Take(kKid, Shares::kClients, kCap));
    shares.Give(kKid, Shares::kClients);
    EXPECT_TRUE(shares.Take(kKid, Shares::kClients, kCap));
    // A third account, and the system's, still get theirs.
    EXPECT_TRUE(shares.Take(kSystem, Shares::kClients, kCap));
    EXPECT_EQ(shares.Held(kOther, Shares::kClients), 350u);
    // Small caps: one each at least, the cap's eighth kept.
    Shares small;
    EXPECT_EQ(TakeAll(small, kKid, 3), 2u);
    EXPECT_TRUE(small.Take(kOther, Shares::kClients, 3));
}

TEST(SharesTest, BytesWithinTheBudgetOneBodyAtATimeToTheShare) {
    Shares shares;
    constexpr std::size_t kBudget = 100, kBody = 40;
    const std::uint64_t a = 1, b = 2, c = 3;
    // Alone, the whole budget: bodies stop one body short of it, what is
    // granted is counted at once.
    EXPECT_TRUE(shares.MayGrow(kKid, a, 60, kBudget, kBody));
    EXPECT_EQ(shares.TotalBytes(), 60);
    // One connection at a time goes on to the share; the others wait.
    EXPECT_TRUE(shares.MayGrow(kKid, b, 30, kBudget, kBody));
    EXPECT_FALSE(shares.MayGrow(kKid, c, 5, kBudget, kBody));
    EXPECT_FALSE(shares.MayGrow(kKid, b, 20, kBudget, kBody));
    EXPECT_TRUE(shares.MayGrow(kKid, a, 0, kBudget, 0));  // a relay's read, within the share
    shares.AddBytes(kKid, 10);
    EXPECT_FALSE(shares.MayGrow(kKid, a, 0, kBudget, 0));
    EXPECT_FALSE(shares.OverShare(kKid, kBudget));
    // Another account has its own share, the budget over the two; the first is now over its.
    EXPECT_TRUE(shares.MayGrow(kOther, 9, 10, kBudget, kBody));
    EXPECT_TRUE(shares.OverShare(kKid, kBudget));
    EXPECT_TRUE(shares.AnyOverShare(kBudget));
    // The body done, another connection may go on; bytes given back let paused reads try again.
    shares.EndGrowth(kKid, b);
    const std::uint64_t freed = shares.Freed();
    shares.AddBytes(kKid, -90);
    EXPECT_GT(shares.Freed(), freed);
    EXPECT_TRUE(shares.MayGrow(kKid, c, 40, kBudget, kBody));  // share 50, too small for two bodies
    EXPECT_EQ(shares.TotalBytes(), 60);
    // A share too small for two bodies: the one going on may pass it by a body.
    EXPECT_TRUE(shares.MayGrow(kKid, c, 40, kBudget, kBody));
    EXPECT_FALSE(shares.MayGrow(kKid, c, 20, kBudget, kBody));
    EXPECT_FALSE(shares.MayGrow(kKid, a, 1, kBudget, kBody));
}

}  // namespace
