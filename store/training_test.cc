/*
 * Checks training from its parts up to a whole run: first the interleaved order and the cut-offs
 * on bare values, then full training on 30 messages of each class. The full run works on the
 * fixture's token databases and a ledger of its own, and afterwards scores the messages again to
 * see that training reached its goal.
 */
#include "store/training.h"

#include <gtest/gtest.h>

#include "filter/bayes-test-filter.h"
#include "filter/testutil.h"

namespace {

// Leaves the token text unset, as interleaving reads nothing but the class.
std::vector<TrainMessage> with_classes(const std::vector<bool> &classes) {
  std::vector<TrainMessage> out;
  for (bool junk : classes) {
    TrainMessage m;
    m.junk = junk;
    out.push_back(std::move(m));
  }
  return out;
}

TEST(TrainInterleaveTest, SpreadsTheSmallerClassEvenly) {
  // Messages 0-1 junk, 2-7 clean.
  auto messages =
      with_classes({true, true, false, false, false, false, false, false});
  // The second junk message waits for five clean ones: (1 + 1) * 6 <= (5 + 1) * 2.
  EXPECT_EQ(train_interleave(messages),
            (std::vector<size_t>{2, 3, 0, 4, 5, 6, 1, 7}));
  auto even = with_classes({true, false, true, false});
  // Equal shares tie at 1 * 2 <= 1 * 2, and a tie takes junk first.
  EXPECT_EQ(train_interleave(even), (std::vector<size_t>{0, 1, 2, 3}));
  auto only = with_classes({false, false});
  EXPECT_EQ(train_interleave(only), (std::vector<size_t>{0, 1}));
}

TEST(TrainThresholdTest, MarginWidensTheZoneThatIsLearned) {
  EXPECT_TRUE(train_is_safe(0.96, true, 0.05));
  EXPECT_FALSE(train_is_safe(0.95, true, 0.05));
  EXPECT_FALSE(train_is_safe(0.92, true, 0.05));
  EXPECT_TRUE(train_is_safe(0.92, true, 0.0));
  EXPECT_TRUE(train_is_safe(0.04, false, 0.05));
  EXPECT_FALSE(train_is_safe(0.05, false, 0.05));
  // Even without a margin, scores between the two cut-offs are safe for neither class.
  EXPECT_FALSE(train_is_safe(0.5, false, 0.0));
}

class TrainTest : public BayesDbFixture {};

TEST_F(TrainTest, LearnsOnlyWhatItGetsWrongUntilAllIsSafe) {
  Ledger ledger;
  ASSERT_TRUE(ledger.open(file("seen.db"), true, 0).ok());
  std::vector<TrainMessage> messages;
  // The words shared within a class let a few learned messages teach the rest, while the numbered
  // word keeps each message distinct.
  for (int i = 0; i < 30; i++) {
    std::string n = std::to_string(i);
    TrainMessage j, c;
    j.junk = true;
    j.tokens = tokens(("cheap pills offer winner w" + n).c_str(), "offer");
    c.tokens =
        tokens(("meeting agenda minutes project c" + n).c_str(), "notes");
    messages.push_back(std::move(j));
    messages.push_back(std::move(c));
  }
  int syncs = 0;
  std::vector<int> reported;
  std::vector<TrainPass> passes = train_on_errors(
      messages, TrainOptions{}, &ledger, "20261221",
      [&] {
        syncs++;
        return true;
      },
      [&](const TrainPass &p) { reported.push_back(p.number); });
  // One pass at least has to learn and a further one has to find nothing left.
  ASSERT_GE(passes.size(), 2u);
  const TrainPass &last = passes.back();
  EXPECT_EQ(last.junk_learned + last.clean_learned, 0);
  int learned = 0;
  for (const TrainPass &p : passes) learned += p.junk_learned + p.clean_learned;
  EXPECT_LT(learned, 60);  // fewer than all: the rest were already safe
  EXPECT_GT(learned, 0);
  EXPECT_EQ(reported.size(), passes.size());
  // Every pass that is not stopped ends with a sync, and learning may add more in between.
  EXPECT_GE(syncs, static_cast<int>(passes.size()));
  for (TrainMessage &m : messages) {
    double prob;
    XFilterResultPtr result(xfilter_result_new());
    xfilter_bayes_func(nullptr, m.tokens.get(), result.get());
    prob = xfilter_result_get_probability(result.get());
    EXPECT_TRUE(train_is_safe(prob, m.junk, 0.05)) << prob;
  }
  XFilterBayesLearnStatus s;
  xfilter_bayes_get_learn_status(&s);
  // Comparing the totals directly relies on databases that held no learned messages at the start.
  EXPECT_EQ(s.junk_learned_num + s.nojunk_learned_num, learned);
}

}  // namespace
