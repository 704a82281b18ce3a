#include "filter/bayes-tokens.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(CollectTokensTest, SplitsOnSpacesOnlyAndPrefixesHeaderTokens) {
  XMessageDataPtr m(xfilter_message_data_new("  a a\tb  a ", "text/plain"));
  xfilter_message_data_set_attribute(m.get(), XMD_FROM, "ann a", 0);
  xfilter_message_data_set_attribute(m.get(), XMD_TO, "bob", 0);
  xfilter_message_data_set_attribute(m.get(), XMD_CC, " ", 0);
  xfilter_message_data_set_attribute(m.get(), XMD_SUBJECT, "a", 0);
  XFilterBayesTokens t = xfilter_bayes_collect_tokens(m.get());
  std::map<std::string, int> sorted(t.begin(), t.end());
  EXPECT_EQ(sorted, (std::map<std::string, int>{{"a", 2},
                                                {"a\tb", 1},
                                                {"From*ann", 1},
                                                {"From*a", 1},
                                                {"To*bob", 1},
                                                {"Subject*a", 1}}));
  XMessageDataPtr empty(xfilter_message_data_new(nullptr, "text/plain"));
  EXPECT_TRUE(xfilter_bayes_collect_tokens(empty.get()).empty());
}

// The walk order of a table is what ties among scored tokens and the
// order of a store's records depend on: with entries from the pool it is
// exactly the walk order of a table with entries from operator new, through
// growth, erasing, copies, moves and swaps between the two kinds, and a
// pooled table still works after the batch that made it has ended.
TEST(TokenTableTest, PooledTablesWalkInTheOrderOfPlainOnes) {
  using Walk = std::vector<std::pair<std::string, int>>;
  auto walk = [](const XFilterBayesTokens &t) {
    return Walk(t.begin(), t.end());
  };
  std::mt19937 rng(7);
  auto token = [&rng] {
    std::string s(1 + rng() % 40, 'a');  // short ones and ones on the heap
    for (char &c : s) c = static_cast<char>('a' + rng() % 6);
    return s;
  };
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    xfilter_bayes_token_pool_use(false);
    XFilterBayesTokens plain;
    xfilter_bayes_token_pool_use(true);
    XFilterBayesTokens pooled, other;
    // Sanitizer builds have no pool.
    EXPECT_EQ(pooled.get_allocator().pool, xfilter_bayes_token_pool_current());
    for (int i = 0; i < 3000; i++) {
      std::string t = token();
      if (rng() % 5 == 0) {
        EXPECT_EQ(plain.erase(t), pooled.erase(t));
      } else {
        plain[t] += i;
        pooled[t] += i;
      }
      other[token()]++;
    }
    xfilter_bayes_token_pool_use(false);
    ASSERT_EQ(walk(plain), walk(pooled));
    XFilterBayesTokens copy = pooled;  // keeps the pool
    EXPECT_EQ(walk(copy), walk(plain));
    Walk other_walk = walk(other);
    other.swap(plain);  // a pooled and a plain table trade everything
    EXPECT_EQ(walk(other), walk(pooled));
    EXPECT_EQ(walk(plain), other_walk);
    plain = std::move(pooled);
    EXPECT_EQ(walk(plain), walk(copy));
    plain["after the batch"] = 1;
    copy["after the batch"] = 1;
    EXPECT_EQ(walk(plain), walk(copy));
  }
  // Blocks of one size class are used again, the last freed first.
  xfilter_bayes_token_pool_use(true);
  if (xfilter_bayes_token_pool_current() == nullptr) {
    xfilter_bayes_token_pool_use(false);
    return;  // a sanitizer build
  }
  void *a =
      xfilter_bayes_token_block_new(xfilter_bayes_token_pool_current(), 40);
  void *b =
      xfilter_bayes_token_block_new(xfilter_bayes_token_pool_current(), 40);
  EXPECT_NE(a, b);
  xfilter_bayes_token_block_free(xfilter_bayes_token_pool_current(), b, 40);
  EXPECT_EQ(
      xfilter_bayes_token_block_new(xfilter_bayes_token_pool_current(), 33), b);
  xfilter_bayes_token_block_free(xfilter_bayes_token_pool_current(), a, 40);
  xfilter_bayes_token_block_free(xfilter_bayes_token_pool_current(), b, 40);
  xfilter_bayes_token_pool_use(false);
  EXPECT_EQ(xfilter_bayes_token_pool_current(), nullptr);
}

// The classifier pools its table inside a learning batch (training on
// errors) and outside one: the scope ends with the choice it found.
TEST(TokenTableTest, APoolScopePutsBackTheChoiceBeforeIt) {
  // Sanitizer builds have no pool: there the scope changes nothing.
  xfilter_bayes_token_pool_use(true);
  const bool pools = xfilter_bayes_token_pool_current() != nullptr;
  for (bool before : {false, true}) {
    SCOPED_TRACE(before);
    xfilter_bayes_token_pool_use(before);
    XFilterBayesTokenPool *outside = xfilter_bayes_token_pool_current();
    {
      XFilterBayesTokenPoolScope pooled;
      XFilterBayesTokens table;
      table["token"] = 1;
      EXPECT_EQ(xfilter_bayes_token_pool_current() != nullptr, pools);
      EXPECT_EQ(table.get_allocator().pool, xfilter_bayes_token_pool_current());
      { XFilterBayesTokenPoolScope nested; }
      EXPECT_EQ(xfilter_bayes_token_pool_current(), table.get_allocator().pool);
    }
    EXPECT_EQ(xfilter_bayes_token_pool_current(), outside);
  }
  xfilter_bayes_token_pool_use(false);
}

}  // namespace
