#include "filter/bayes-memo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "filter/bayes-test-filter.h"
#include "filter/testutil.h"
#include "kvs/kvs.h"

namespace {

class BayesMemoTest : public BayesDbFixture {
 protected:
  void SetUp() override {
    BayesDbFixture::SetUp();
    // Known to one side, to both, only in a simpler form, or not at all.
    static const struct {
      const char *token;
      int junk, clean;
    } kCounts[] = {
        {"deal", 5, 0},  {"meeting", 0, 7}, {"offer", 3, 2},
        {"free", 40, 1}, {"Money!", 2, 0},  {"http://a.test/long-path", 1, 1},
    };
    for (const auto &c : kCounts) {
      if (c.junk > 0) xfilter_kvs_set_int(junk(), c.token, c.junk);
      if (c.clean > 0) xfilter_kvs_set_int(clean(), c.token, c.clean);
    }
    learned(1000, 2000);
  }
  void learned(int junk_words, int clean_words) {
    XFilterBayesLearnStatus s{junk_words, clean_words, 3, 4};
    xfilter_bayes_set_learn_status(&s);
    xfilter_bayes_get_learn_status(&status_);
  }

  // The memo's probability of token, and whether it had to work it out.
  double get(BayesProbabilityMemo &memo, const std::string &token,
             bool *computed = nullptr) {
    bool called = false;
    double p = memo.get(token, [&] {
      called = true;
      return xfilter_bayes_token_prob(token.c_str(), &status_);
    });
    if (computed != nullptr) *computed = called;
    return p;
  }
  // Checks that every token of the table gets exactly the probability of
  // the path without the memo.
  void expect_uncached(BayesProbabilityMemo &memo) {
    for (const std::string &token : kTable) {
      SCOPED_TRACE(token);
      double want = xfilter_bayes_token_prob(token.c_str(), &status_);
      double got = get(memo, token);
      EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0) << got << " " << want;
    }
  }

  // Plain and degenerate forms ("Subject*" prefixes, exclamation marks,
  // capitals), tokens in neither store (-1), an empty token and tokens of
  // the sizes around the hash's eight-byte steps.
  const std::vector<std::string> kTable = {
      "deal",
      "meeting",
      "offer",
      "Subject*deal",
      "Subject*Offer!!",
      "FREE",
      "Free!!!",
      "Money!!",
      "Money!",
      "never-seen",
      "Subject*NEVER!",
      "",
      "http://a.test/long-path",
      "HTTP://A.TEST/LONG-PATH!",
      "12345678",
      "123456789",
      "deal",  // again, in the same message
  };
  XFilterBayesLearnStatus status_;
};

TEST_F(BayesMemoTest, GivesTheProbabilitiesOfThePathWithoutIt) {
  BayesProbabilityMemo memo;
  EXPECT_FALSE(memo.check(status_));  // the first message goes without
  for (int message = 0; message < 3; message++) {
    EXPECT_TRUE(memo.check(status_));
    expect_uncached(memo);
  }
  EXPECT_EQ(memo.size(), kTable.size() - 1);  // "deal" twice
  // Nothing is worked out again.
  bool computed;
  for (const std::string &token : kTable) {
    get(memo, token, &computed);
    EXPECT_FALSE(computed) << token;
  }
}

TEST_F(BayesMemoTest, AFullMemoKeepsTheFirstTokensAndWorksOutTheRest) {
  constexpr size_t kCapacity = 5;
  BayesProbabilityMemo memo(kCapacity);
  memo.check(status_);
  EXPECT_TRUE(memo.check(status_));
  expect_uncached(memo);
  EXPECT_EQ(memo.size(), kCapacity);
  expect_uncached(memo);
  for (size_t i = 0; i < kTable.size(); i++) {
    bool computed;
    get(memo, kTable[i], &computed);
    EXPECT_EQ(computed, i >= kCapacity && kTable[i] != "deal") << kTable[i];
  }
}

TEST_F(BayesMemoTest, NewCountersOrAChangedStoreStartItAfresh) {
  BayesProbabilityMemo memo;
  memo.check(status_);
  memo.check(status_);
  expect_uncached(memo);
  double before = get(memo, "offer");

  // Other counters over the same stores.
  learned(1000, 4000);
  EXPECT_TRUE(memo.check(status_));
  EXPECT_EQ(memo.size(), 0u);
  expect_uncached(memo);
  EXPECT_NE(get(memo, "offer"), before);
  memo.check(status_);  // nothing changed: kept
  EXPECT_EQ(memo.size(), kTable.size() - 1);

  // Another count under the same counters, and a token learned anew.
  before = get(memo, "offer");
  xfilter_kvs_set_int(clean(), "offer", 9);
  xfilter_kvs_set_int(junk(), "never-seen", 2);
  EXPECT_TRUE(memo.check(status_));
  EXPECT_EQ(memo.size(), 0u);
  expect_uncached(memo);
  EXPECT_NE(get(memo, "offer"), before);
  EXPECT_GT(get(memo, "never-seen"), 0.5);
}

// The table at its full default size, with tokens that share long
// prefixes: every one kept answers with its own value.
TEST(BayesMemoTableTest, ManyTokensEachKeepTheirOwnValue) {
  XFilterBayesLearnStatus status{1, 1, 1, 1};
  BayesProbabilityMemo memo;
  memo.check(status);
  memo.check(status);
  const size_t total = 3 * BayesProbabilityMemo::kDefaultCapacity;
  auto token = [](size_t i) {
    return (i % 2 ? "a-shared-prefix-of-some-length-" : "t") +
           std::to_string(i);
  };
  std::vector<int> computed(total);
  for (int pass = 0; pass < 2; pass++) {
    for (size_t i = 0; i < total; i++) {
      double p = memo.get(token(i), [&] {
        computed[i]++;
        return static_cast<double>(i) / total;
      });
      ASSERT_EQ(p, static_cast<double>(i) / total) << token(i);
    }
  }
  EXPECT_EQ(memo.size(), BayesProbabilityMemo::kDefaultCapacity);
  for (size_t i = 0; i < total; i++)
    ASSERT_EQ(computed[i], i < BayesProbabilityMemo::kDefaultCapacity ? 1 : 2)
        << token(i);
}

}  // namespace
