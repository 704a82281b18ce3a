#include "store/learning.h"

#include <gtest/gtest.h>

namespace {

TEST(LearnPaceTest, BatchesGrowWhileFastAndShrinkToTheHoldWhenSlow) {
  LearnPace pace;
  size_t first = pace.limit();
  EXPECT_LT(first, kLearnBatchMessages) << "the first batch is small";
  // Fast batches: each may double the next, up to the most a batch holds.
  pace.took(first, 1000);
  EXPECT_EQ(pace.limit(), 2 * first);
  for (int i = 0; i < 10; i++) pace.took(pace.limit(), 1000);
  EXPECT_EQ(pace.limit(), kLearnBatchMessages);

  // 100 messages in 400 ms: 4 ms each, so 25 fit the hold.
  pace.took(100, 4 * kLearnBatchHold);
  EXPECT_EQ(pace.limit(), 25u);
  // One message that alone takes longer than the hold: one at a time.
  pace.took(1, 3 * kLearnBatchHold);
  EXPECT_EQ(pace.limit(), 1u);
  // A short batch that was fast lets the next grow from the limit.
  pace.took(1, 10);
  EXPECT_EQ(pace.limit(), 2u);
  // Nothing learned says nothing.
  pace.took(0, 10 * kLearnBatchHold);
  EXPECT_EQ(pace.limit(), 2u);
}

}  // namespace
