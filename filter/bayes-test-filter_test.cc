/*
 * Drives the Bayes classification filter through its public calls, from the score of one token up
 * to the verdict on whole messages. Most tests put counts and learn counters in the fixture's two
 * stores, then classify a message and compare probability, verdict and debug text with hand-worked
 * values. Others swap in a map-backed store engine that counts lookups, or train the stores on a
 * generated corpus and compare two ways of reading them. The engine and debug mode are settings
 * outside any one test, so tests that install an engine put the QDBM one back at their end.
 */
#include "filter/bayes-test-filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "filter/bayes-learn-filter.h"
#include "filter/testutil.h"
#include "kvs/kvs.h"

namespace {

// Helpers for setting up the stores and running the filter. Counts and counters are set
// separately, so a test can pair word totals with token counts that no real learning would give.
class BayesTestFilterTest : public BayesDbFixture {
 protected:
  // A count of zero writes nothing: the key stays absent on that side, and a value set earlier
  // stays in place.
  void counts(const char *token, int j, int c) {
    if (j > 0) xfilter_kvs_set_int(junk(), token, j);
    if (c > 0) xfilter_kvs_set_int(clean(), token, c);
  }
  // Counters as if this much had been learned.
  void learned(int junk_words, int clean_words, int junk_msgs = 1,
               int clean_msgs = 1) {
    // The two kinds of counter are checked at different points. A message count of zero ends
    // classification at 0.5, while a word total of zero only makes each token's probability
    // uncomputable. The defaults of one message per side get past the first check.
    XFilterBayesLearnStatus s{junk_words, clean_words, junk_msgs, clean_msgs};
    xfilter_bayes_set_learn_status(&s);
  }
  // xfilter_bayes_token_prob() works from the status it is handed, so a snapshot must be taken
  // after learned() to carry the new totals.
  XFilterBayesLearnStatus snapshot() {
    XFilterBayesLearnStatus s;
    xfilter_bayes_get_learn_status(&s);
    return s;
  }
  // Runs the filter; returns its status and stores the probability.
  int classify(XMessageData *m, double *prob, std::string *debug = nullptr) {
    // Passing debug does more than capture text. In debug mode the filter leaves its memo aside
    // and works out every token, so calls with and without debug take different paths.
    XFilterPtr filter(xfilter_bayes_test_filter_new());
    XFilterResultPtr result(xfilter_result_new());
    xfilter_set_debug_mode(debug != nullptr);
    int status;
    {
      // The capture spans only the filter run, and its text is read before the block ends and
      // destroys it.
      StreamCapture err(stderr);
      status = xfilter_exec(filter.get(), m, result.get());
      if (debug != nullptr) *debug = err.text();
    }
    xfilter_set_debug_mode(0);
    EXPECT_EQ(xfilter_result_get_status(result.get()), status);
    EXPECT_EQ(xfilter_result_get_message_data(result.get()), nullptr);
    *prob = xfilter_result_get_probability(result.get());
    return status;
  }
};

TEST_F(BayesTestFilterTest, TokenProbabilityWorkedValues) {
  // One row for each branch of the clamping, with the evidence n = j + 2c choosing the bounds. For
  // {4, 0}, n = 4 gives 0.1 to 0.9, p = 1 lies above, and with no clean count and j at most 10 the
  // result is 0.9 - 0.001 = 0.899. {0, 5} and {0, 6} straddle the clean threshold: 2c = 10 still
  // gets the 0.001 margin, 12 gets the bare bound.
  static const struct {
    int j, c;
    double prob;
  } cases[] = {
      {1, 0, 0.599},           {0, 1, 0.301},         {1, 1, 0.5},
      {4, 0, 0.899},           {0, 2, 0.101},         {5, 0, 0.998},
      {11, 0, 0.999},          {0, 5, 0.002},         {0, 6, 0.001},
      {1, 100, 0.001 / 0.101}, {30, 5, 0.03 / 0.035}, {2, 0, 0.699},
      {3, 0, 0.799},           {10, 0, 0.998},        {0, 3, 0.002},
      {2, 1, 0.2 + 0.002},  // p = 0.00667 / (0.00667 + 0.001) > ... clamped
  };
  // With clean counts doubled, these totals make one occurrence weigh the same on either side:
  // 1/1000 equals 2/2000. So {1, 1} comes out at exactly 0.5.
  learned(1000, 2000);
  XFilterBayesLearnStatus s = snapshot();
  int i = 0;
  for (const auto &c : cases) {
    // Each row needs its own token, because counts() skips zeros and a shared name would keep the
    // count of an earlier row.
    std::string token = "t" + std::to_string(i++);
    counts(token.c_str(), c.j, c.c);
    SCOPED_TRACE(token + " j=" + std::to_string(c.j) +
                 " c=" + std::to_string(c.c));
    double p = xfilter_bayes_token_prob(token.c_str(), &s);
    if (c.j == 2 && c.c == 1) {
      // n = 4: bounds 0.1 / 0.9; p = 0.002 / (0.002 + 0.001) = 0.667 inside.
      EXPECT_NEAR(p, 0.002 / 0.003, 1e-12);
    } else {
      EXPECT_NEAR(p, c.prob, 1e-12);
    }
  }
}

// The ratios are 30/1000 = 0.03 and 2 * 5/2000 = 0.005, so p = 0.03/0.035 = 0.857143. The c
// printed is the doubled 10 and not the stored 5.
TEST_F(BayesTestFilterTest, TokenProbabilityDebugLineShowsDoubledCleanCount) {
  learned(1000, 2000);
  counts("w", 30, 5);
  XFilterBayesLearnStatus s = snapshot();
  xfilter_set_debug_mode(1);
  StreamCapture err(stderr);
  xfilter_bayes_token_prob("w", &s);
  EXPECT_EQ(err.text(), "w: 0.857143 (j: 30 c: 10)\n");
}

// The token has counts on both sides, yet a total of zero or less returns -1 before any lookup,
// which also keeps the totals from being divided by. The value is a returned constant, so exact
// comparison holds.
TEST_F(BayesTestFilterTest, NothingLearnedOnOneSideGivesNoProbability) {
  counts("w", 5, 5);
  for (auto [j, c] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-1, 10}}) {
    learned(j, c);
    XFilterBayesLearnStatus s = snapshot();
    EXPECT_EQ(xfilter_bayes_token_prob("w", &s), -1.0);
  }
}

// The forms are tried in a fixed order: prefix off, exclamation marks down to none, then small
// letters. When the last one fails too, the token gets 0.4, and a single token combines to its own
// value: 0.4/(0.4 + 0.6).
TEST_F(BayesTestFilterTest, UnseenTokenDegeneratesStepByStepTo04) {
  learned(1000, 2000);
  XMessageDataPtr m = tokens("", "FREE!!");
  double prob;
  std::string debug;
  EXPECT_EQ(classify(m.get(), &prob, &debug), XF_UNCERTAIN);
  EXPECT_NEAR(prob, 0.4, 1e-12);
  // The whole text is compared, so it also shows what is not printed: a token without a
  // probability has no "j: c:" line, and the ranking names the token as collected, not the last
  // form tried.
  EXPECT_EQ(debug,
            "bayes-guessing message\n"
            "\ncalculating probability for each tokens:\n"
            "[degen] Subject*FREE!! -> FREE!!\n"
            "[degen] FREE!! -> FREE!\n"
            "[degen] FREE! -> FREE\n"
            "[degen] FREE -> free\n"
            "\nmost interesting tokens:\n"
            "Subject*FREE!!: 1 0.400000\n"
            "\ncombined probability: 0.400000\n");
}

TEST_F(BayesTestFilterTest, DegenerateFormLendsItsProbabilityToTheToken) {
  learned(1000, 2000);
  counts("offer", 5, 0);
  XFilterBayesLearnStatus s = snapshot();
  // Reached in three steps: Offer!, Offer, offer. The result is that of j = 5 with no clean count,
  // 0.999 - 0.001.
  EXPECT_NEAR(xfilter_bayes_token_prob("Subject*Offer!", &s), 0.998, 1e-12);
  counts("win!", 0, 6);  // two marks become one, found there
  EXPECT_NEAR(xfilter_bayes_token_prob("win!!!", &s), 0.001, 1e-12);
  // No prefix, mark or capital is left to remove, so the lookup ends after the token itself.
  EXPECT_EQ(xfilter_bayes_token_prob("plain", &s), -1.0);

  XMessageDataPtr m = tokens("Offer Offer");
  double prob;
  std::string debug;
  EXPECT_EQ(classify(m.get(), &prob, &debug), XF_JUNK);
  // The 2 is the token's occurrences in the message. It is only reported: the products take each
  // distinct token once, however often it occurs.
  EXPECT_NE(debug.find("\nOffer: 2 0.998000\n"), std::string::npos) << debug;
}

TEST_F(BayesTestFilterTest,
       ProbabilitiesWorkedOutBeforeFollowTheStoresAndCounters) {
  // The filter's memo outlives a single message, so a probability kept from one classify() could
  // be served to the next. Each change below alters either a store or the counters, and the
  // expected value follows only if the memo drops what it held.
  learned(1000, 2000);
  counts("deal", 5, 0);
  XMessageDataPtr m = tokens("deal");
  double prob;
  classify(m.get(), &prob);
  EXPECT_NEAR(prob, 0.998, 1e-12);
  classify(m.get(), &prob);  // the same again
  EXPECT_NEAR(prob, 0.998, 1e-12);
  // Another count under the same counters.
  xfilter_kvs_set_int(clean(), "deal", 6);
  // Now n = 5 + 12 = 17, and p = 0.005/(0.005 + 0.006), about 0.455, lies within the bounds and is
  // used as it is.
  classify(m.get(), &prob);
  EXPECT_NEAR(prob, (5.0 / 1000) / (5.0 / 1000 + 12.0 / 2000), 1e-12);
  // Other counters over the same stores.
  learned(1000, 4000);
  // The doubled clean total halves the clean ratio to 0.003, which moves p to 0.005/0.008 = 0.625.
  classify(m.get(), &prob);
  EXPECT_NEAR(prob, (5.0 / 1000) / (5.0 / 1000 + 12.0 / 4000), 1e-12);
}

TEST_F(BayesTestFilterTest, DebugModePrintsEveryProbabilityForEveryMessage) {
  learned(1000, 2000);
  counts("deal", 5, 0);
  XMessageDataPtr m = tokens("deal Deal");
  double prob;
  classify(m.get(), &prob);  // worked out once without debug output
  // A probability answered from the memo would print no working. Two rounds check that debug mode
  // works each one out again even when the same message has just been classified.
  for (int i = 0; i < 2; i++) {
    std::string debug;
    classify(m.get(), &prob, &debug);
    EXPECT_NE(debug.find("deal: 0.998000 (j: 5 c: 0)\n"), std::string::npos)
        << debug;
    EXPECT_NE(debug.find("[degen] Deal -> deal\n"), std::string::npos) << debug;
  }
}

TEST_F(BayesTestFilterTest, LookupFindsTheFirstFormInEitherDatabase) {
  counts("Subject*Offer", 0, 2);
  counts("offer", 7, 0);
  counts("win!", 1, 3);
  xfilter_kvs_set_int(junk(), "From*x", 0);  // a stored 0 is no count
  // When nothing is found, degenerated and form still describe the last form tried: WIN fails but
  // reports "win". A caller must go by the return value and not by form to know whether counts
  // were found.
  static const struct {
    const char *token;
    bool found;
    int junk, clean;
    bool degenerated;
    const char *form;
    const char *debug;
  } cases[] = {
      {"Subject*Offer", true, 0, 2, false, "", ""},
      {"To*Offer", true, 7, 0, true, "offer",
       "[degen] To*Offer -> Offer\n[degen] Offer -> offer\n"},
      {"win!!!", true, 1, 3, true, "win!", "[degen] win!!! -> win!\n"},
      {"WIN", false, 0, 0, true, "win", "[degen] WIN -> win\n"},
      {"plain", false, 0, 0, false, "", ""},
      {"From*x", false, 0, 0, true, "x", "[degen] From*x -> x\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.token);
    // Starts with wrong counts and a leftover form, so a field the lookup failed to reset would
    // show up in the checks below.
    XFilterBayesTokenCounts got{-1, -1, false, "junk left over"};
    xfilter_set_debug_mode(1);
    StreamCapture err(stderr);
    EXPECT_EQ(xfilter_bayes_lookup_token(c.token, &got), c.found);
    EXPECT_EQ(err.text(), c.debug);
    xfilter_set_debug_mode(0);
    EXPECT_EQ(got.junk, c.junk);
    EXPECT_EQ(got.clean, c.clean);
    EXPECT_EQ(got.degenerated, c.degenerated);
    EXPECT_EQ(got.form, c.form);
  }
}

TEST(BayesRankingTest, TruncatedDistanceComparison) {
  // The difference of the scaled distances is cut to an integer. For 0.9 and 0.10005 it is 3999.5
  // - 4000 = -0.5, which becomes 0, a tie. For 0.9 and 0.8998 it is about -2, so the first ranks
  // ahead.
  static const struct {
    double pa, pb;
    int sign;  // of the comparison
  } cases[] = {
      {0.999, 0.6, -1},                      // a farther from 0.5: a first
      {0.6, 0.001, 1},   {0.9, 0.1, 0},      // the same distance on either side
      {0.9, 0.10005, 0},                     // closer than 1/10000: equal
      {0.9, 0.89995, 0}, {0.9, 0.8998, -1},  // 2/10000 apart: ordered
      {0.5, 0.5, 0},
  };
  for (const auto &c : cases) {
    int r = bayes_compare_distance(c.pa, c.pb);
    // Only the sign is a ranking; the size is a scaled distance, such as -3990 for 0.999 against
    // 0.6.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.pa << " vs " << c.pb;
  }
}

TEST_F(BayesTestFilterTest, OnlyTheFifteenFarthestTokensCombine) {
  learned(1000, 2000);
  std::string text;
  for (int i = 0; i < 15; i++) {
    std::string token = "c" + std::to_string(i);
    // One clean occurrence gives n = 2 and the bounds 0.3 to 0.7, hence 0.3 + 0.001. Its distance
    // from 0.5 is 0.199, against 0.099 for "near", so these fifteen fill every place.
    counts(token.c_str(), 0, 1);  // 0.301 each
    text += token + " ";
  }
  counts("near", 1, 0);  // 0.599: nearer to 0.5, left out
  text += "near";
  XMessageDataPtr m = tokens(text.c_str());
  double prob;
  std::string debug;
  EXPECT_EQ(classify(m.get(), &prob, &debug), XF_CLEAN);
  double expected =
      std::pow(0.301, 15) / (std::pow(0.301, 15) + std::pow(0.699, 15));
  EXPECT_NEAR(prob, expected, 1e-15);
  // The search includes the occurrence count because "near" is still scored and prints a "near:
  // 0.599000" line. Only a line of the ranking has the count after the name.
  EXPECT_EQ(debug.find("near: 1"), std::string::npos);
}

TEST_F(BayesTestFilterTest, ManyUnknownTokensMakeAMessageClean) {
  learned(1000, 2000);
  XMessageDataPtr one = tokens("unknown");
  double prob;
  EXPECT_EQ(classify(one.get(), &prob), XF_UNCERTAIN);
  EXPECT_NEAR(prob, 0.4, 1e-12);
  std::string text;
  for (int i = 0; i < 20; i++) text += "u" + std::to_string(i) + " ";
  XMessageDataPtr many = tokens(text.c_str());
  EXPECT_EQ(classify(many.get(), &prob), XF_CLEAN);
  // Of the twenty tokens only fifteen combine: 0.4^15/(0.4^15 + 0.6^15) is about 0.00228. Each
  // unknown token leans slightly towards clean, and together they pass the 0.1 limit.
  EXPECT_NEAR(prob, 0.00228, 0.00001);
}

TEST_F(BayesTestFilterTest, ExactlyPointNineAndPointOneAreUncertain) {
  // With power-of-two totals the token probability is exactly 0.9 or 0.1.
  learned(1024, 1024);
  // The clean count is doubled, so the value is 18/(18 + 2) = 0.9, and below it 2/(2 + 18) = 0.1.
  // The verdict uses strict comparisons, so both limits count as uncertain, while 19/(19 + 2),
  // about 0.905, is junk.
  counts("nine", 18, 1);
  counts("one", 2, 9);
  double prob;
  XMessageDataPtr nine = tokens("nine");
  EXPECT_EQ(classify(nine.get(), &prob), XF_UNCERTAIN);
  EXPECT_EQ(prob, 0.9);
  XMessageDataPtr one = tokens("one");
  EXPECT_EQ(classify(one.get(), &prob), XF_UNCERTAIN);
  EXPECT_EQ(prob, 0.1);
  counts("more", 19, 1);
  XMessageDataPtr more = tokens("more");
  EXPECT_EQ(classify(more.get(), &prob), XF_JUNK);
}

TEST_F(BayesTestFilterTest, NothingLearnedYetIsUncertainWithItsDebugLine) {
  // The junk side is checked first, so with nothing learned at all only its line appears. The
  // strong junk count of "w" must not matter, since the message is never scored.
  static const struct {
    int junk_msgs, clean_msgs;
    const char *line;
  } cases[] = {
      {0, 0, "junk message not learned yet\n"},
      {0, 3, "junk message not learned yet\n"},
      {2, 0, "clean message not learned yet\n"},
  };
  counts("w", 100, 0);
  for (const auto &c : cases) {
    learned(100, 100, c.junk_msgs, c.clean_msgs);
    XMessageDataPtr m = tokens("w");
    double prob;
    std::string debug;
    EXPECT_EQ(classify(m.get(), &prob, &debug), XF_UNCERTAIN);
    EXPECT_EQ(prob, 0.5);
    EXPECT_EQ(debug, std::string("bayes-guessing message\n") + c.line);
  }
}

TEST_F(BayesTestFilterTest, OnlyEmptyJunkMessagesLearnedGivesEveryToken04) {
  // One learned message gets past the learned-nothing check, but the junk word total of zero makes
  // every token uncomputable, so each falls back to 0.4.
  learned(0, 100, 1, 1);
  counts("w", 5, 0);
  XMessageDataPtr m = tokens("w");
  double prob;
  EXPECT_EQ(classify(m.get(), &prob), XF_UNCERTAIN);
  EXPECT_NEAR(prob, 0.4, 1e-12);
  XMessageDataPtr empty = tokens("");
  EXPECT_EQ(classify(empty.get(), &prob), XF_UNCERTAIN);
  // With no tokens both products stay at 1, and 1/(1 + 1) gives 0.5 without a special case.
  EXPECT_EQ(prob, 0.5);
}

TEST_F(BayesTestFilterTest, ErrorsLeaveTheProbabilityAlone) {
  double prob;
  // The type is checked before the databases and before any probability is stored, so the 0.5 read
  // here is what a fresh result holds.
  XMessageDataPtr raw = tokens("w", nullptr, "message/rfc822");
  EXPECT_EQ(classify(raw.get(), &prob), XF_TYPE_ERROR);
  EXPECT_EQ(prob, 0.5);

  xfilter_bayes_db_done();
  LogCapture log;
  XMessageDataPtr m = tokens("w");
  EXPECT_EQ(classify(m.get(), &prob), XF_ERROR);
  EXPECT_EQ(xfilter_bayes_func(nullptr, m.get(), nullptr), XF_ERROR);
  // The exact list also shows the order of the checks: the call without a result stops at its
  // precondition and adds no second database warning.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Cannot open junk database",
                "xfilter_bayes_func: assertion 'result != NULL' failed"}));

  XFilterPtr filter(xfilter_bayes_test_filter_new());
  EXPECT_STREQ(xfilter_get_name(filter.get()), "bayes-test");
  EXPECT_EQ(xfilter_get_type(filter.get()), XF_TEST);
}

TEST_F(BayesTestFilterTest, MillionTokenMessageIsClassified) {
  learned(1000, 2000);
  // With j = 50, over the threshold of 10, and no clean count, the token gets the full upper bound
  // of 0.999. Against fourteen tokens at 0.4 that combines to about 0.774, short of junk.
  counts("t7", 50, 0);
  std::string text = million_tokens();
  XMessageDataPtr m = tokens(text.c_str());
  double prob;
  EXPECT_EQ(classify(m.get(), &prob), XF_UNCERTAIN);
  // t7 (0.999) and fourteen of the unknown tokens (0.4 each) combine.
  double junk = 0.999 * std::pow(0.4, 14), clean = 0.001 * std::pow(0.6, 14);
  EXPECT_NEAR(prob, junk / (junk + clean), 1e-12);
}

// A store engine over std::map that counts lookups per key.
std::map<std::string, std::map<std::string, std::string>> stores;
// Keyed by store file and key, as "file:key", so a lookup in each database is counted apart.
std::map<std::string, int> fetches;

// The handle points into stores. Adding other files leaves that pointer valid, but clearing stores
// does not, so it may be cleared only while no store is open.
XFilterKVS *m_open(const char *file) {
  return xfilter_kvs_handle_new(file, &stores[file]);
}
int m_close(XFilterKVS *) { return 0; }
std::map<std::string, std::string> &store(XFilterKVS *kvs) {
  return *static_cast<std::map<std::string, std::string> *>(
      xfilter_kvs_get_handle(kvs));
}
// Refuses a key that is already there and leaves its value alone, whereas m_update() writes in
// either case. The length is kept with the value, so zero bytes inside it survive.
int m_insert(XFilterKVS *kvs, const char *k, const void *v, int n) {
  return store(kvs)
                 .emplace(k, std::string(static_cast<const char *>(v), n))
                 .second
             ? 0
             : -1;
}
int m_delete(XFilterKVS *kvs, const char *k) {
  return store(kvs).erase(k) ? 0 : -1;
}
int m_update(XFilterKVS *kvs, const char *k, const void *v, int n) {
  store(kvs)[k] = std::string(static_cast<const char *>(v), n);
  return 0;
}
// Counts the lookup before searching, so misses count too. Copies at most n bytes and returns how
// many, or -1 for an absent key.
int m_fetch(XFilterKVS *kvs, const char *k, void *buf, int n) {
  fetches[std::string(xfilter_kvs_get_file(kvs)) + ":" + k]++;
  auto it = store(kvs).find(k);
  if (it == store(kvs).end()) return -1;
  int len = std::min<int>(n, it->second.size());
  memcpy(buf, it->second.data(), len);
  return len;
}
int m_size(XFilterKVS *kvs) { return static_cast<int>(store(kvs).size()); }
// A negative answer from the callback ends the walk early, which still counts as success.
int m_foreach(XFilterKVS *kvs, XFilterKVSForeachFunc f, void *d) {
  for (auto &[k, v] : store(kvs))
    if (f(kvs, k.c_str(), v.data(), v.size(), d) < 0) break;
  return 0;
}

TEST_F(BayesTestFilterTest, ExplainingGivesTheVerdictItsTokensAndTheirForms) {
  learned(1000, 2000);
  std::string content;
  for (int i = 0; i < 20; i++) {
    std::string token = "w" + std::to_string(i);
    counts(token.c_str(), i, 20 - i);
    content += token + " ";
  }
  counts("free", 30, 0);
  content += "FREE unseen";
  XMessageDataPtr m = tokens(content.c_str(), "FREE!!");

  double classified = 0;
  int status = classify(m.get(), &classified);
  std::vector<XFilterBayesTokenScore> scores;
  double explained = -1;
  EXPECT_EQ(xfilter_bayes_explain(m.get(), &scores, &explained), status);
  // Exact equality is meant. Explaining ranks all tokens and classifying only fifteen, but both
  // must put the same fifteen in the same order, so the products are multiplied identically.
  EXPECT_EQ(explained, classified);
  // Twenty numbered words, FREE and unseen from the body, and the subject's one token.
  ASSERT_EQ(scores.size(), 23u);

  double junk = 1, clean = 1;
  for (size_t i = 0; i < scores.size(); i++) {
    if (i > 0) {
      // Neighbours may tie, so only a positive result, the nearer one placed first, is an error.
      EXPECT_LE(bayes_compare_distance(scores[i - 1].prob, scores[i].prob), 0);
    }
    if (i < 15) {
      junk *= scores[i].prob;
      clean *= 1 - scores[i].prob;
    }
  }
  EXPECT_DOUBLE_EQ(junk / (junk + clean), explained);

  std::map<std::string, XFilterBayesTokenScore> by_token;
  for (const auto &s : scores) by_token[s.token] = s;
  const XFilterBayesTokenScore &subject = by_token["Subject*FREE!!"];
  EXPECT_EQ(subject.form, "free");
  EXPECT_EQ(subject.junk_count, 30);
  EXPECT_EQ(subject.clean_count, 0);
  EXPECT_EQ(subject.prob, 0.999);
  EXPECT_EQ(by_token["FREE"].form, "free");
  EXPECT_EQ(by_token["w3"].form, "w3");
  EXPECT_EQ(by_token["w3"].junk_count, 3);
  // The stored count, not doubled: the probability itself used 34.
  EXPECT_EQ(by_token["w3"].clean_count, 17);
  EXPECT_EQ(by_token["unseen"].form, "");
  EXPECT_EQ(by_token["unseen"].prob, 0.4);
}

TEST_F(BayesTestFilterTest, ExplainingBeforeAnythingIsLearnedListsNoTokens) {
  XMessageDataPtr m = tokens("some words");
  std::vector<XFilterBayesTokenScore> scores;
  double prob = 0;
  EXPECT_EQ(xfilter_bayes_explain(m.get(), &scores, &prob), XF_UNCERTAIN);
  EXPECT_EQ(prob, 0.5);
  EXPECT_TRUE(scores.empty());
  XMessageDataPtr wrong = tokens("x", nullptr, "message/rfc822");
  EXPECT_EQ(xfilter_bayes_explain(wrong.get(), &scores, &prob), XF_TYPE_ERROR);
}

TEST(BayesLookupTest, EachDistinctTokenIsLookedUpOncePerDatabase) {
  static const XFilterKVSEngine engine = {
      m_open,  m_close, m_insert, m_delete, m_update,
      m_fetch, nullptr, nullptr,  m_size,   m_foreach};
  xfilter_kvs_set_engine(&engine);
  xfilter_bayes_db_reset();
  ScopedTempDir dir;
  ASSERT_EQ(xfilter_bayes_db_init(dir.path().c_str()), 0);
  xfilter_kvs_set_int(bayes_state().junk_kvs, "a", 3);
  xfilter_kvs_set_int(bayes_state().clean_kvs, "b", 3);
  XFilterBayesLearnStatus learned{10, 10, 1, 1};
  xfilter_bayes_set_learn_status(&learned);
  // Setting up the stores may look up keys as well; from here only the classification is counted.
  fetches.clear();

  XMessageDataPtr m(xfilter_message_data_new("a a a b b a", "text/plain"));
  XFilterPtr filter(xfilter_bayes_test_filter_new());
  XFilterResultPtr result(xfilter_result_new());
  xfilter_exec(filter.get(), m.get(), result.get());
  std::string junk = dir.file("junk.db"), clean = dir.file("clean.db");
  // Each key is expected in both files although it is stored in only one, because the score needs
  // both counts. Repeats in the message add nothing, and neither token has a simpler form to try.
  EXPECT_EQ(fetches, (std::map<std::string, int>{{junk + ":a", 1},
                                                 {junk + ":b", 1},
                                                 {clean + ":a", 1},
                                                 {clean + ":b", 1}}));
  xfilter_bayes_db_done();
  xfilter_bayes_db_reset();
  xfilter_kvs_qdbm_register();
}

// An engine that answers many lookups at once, as one across a network
// would: the calls are counted, and fetches outside them too.
int batched_calls = 0;
bool in_batch = false;
int fetches_outside = 0;
int m_fetch_ints(XFilterKVS *first, XFilterKVS *second, const char *const *keys,
                 size_t n, int (*counts)[2]) {
  batched_calls++;
  // The flag marks the fetches made below as part of the batch, since they reach the store through
  // the same m_counted_fetch() as single lookups.
  in_batch = true;
  for (size_t i = 0; i < n; i++)
    xfilter_kvs_fetch_int_pair(first, second, keys[i], counts[i]);
  in_batch = false;
  return 0;
}
int m_counted_fetch(XFilterKVS *kvs, const char *k, void *buf, int n) {
  if (!in_batch) fetches_outside++;
  return m_fetch(kvs, k, buf, n);
}

// A corpus of messages over a vocabulary whose word frequencies fall off as
// in real mail, with capitals and exclamation marks so that lookups of
// simpler forms happen too.
std::vector<std::string> corpus_messages(int n) {
  // The fixed seed makes every call produce the same sequence, so a shorter corpus is the
  // beginning of a longer one: messages asked about later have also been learned.
  std::mt19937 rng(11);
  std::vector<std::string> messages;
  for (int m = 0; m < n; m++) {
    std::string text;
    for (int w = 0; w < 150; w++) {
      // Roughly Zipf: small numbers far more often than large ones.
      unsigned rank = static_cast<unsigned>(
          std::exp(std::uniform_real_distribution<>(0, 11)(rng)));
      // The spelling depends on the rank alone, so a rank is the same token wherever it occurs.
      // Rank 35, divisible by 5 and 7, is always "Word35!!", whose simpler forms are Word35!,
      // Word35 and word35.
      text += rank % 5 == 0 ? "Word" : "word";
      text += std::to_string(rank);
      if (rank % 7 == 0) text += "!!";
      text += ' ';
    }
    messages.push_back(text);
  }
  return messages;
}

// Learns every third message as junk (its subject "Cheap Offer!"), the
// others as clean.
void learn_corpus(const std::vector<std::string> &messages) {
  XFilterResultPtr result(xfilter_result_new());
  for (size_t i = 0; i < messages.size(); i++) {
    XMessageDataPtr m(
        xfilter_message_data_new(messages[i].c_str(), "text/plain"));
    xfilter_message_data_set_attribute(
        m.get(), XMD_SUBJECT, i % 3 == 0 ? "Cheap Offer!" : "hello", 0);
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_EQ(
        xfilter_bayes_learn(nullptr, m.get(), result.get(), i % 3 == 0, true),
        XF_NO_VERDICT);
  }
}

TEST_F(BayesTestFilterTest,
       ClassifyingWithATrainedStoreReadsEveryCountAsDepotDoes) {
  std::vector<std::string> messages = corpus_messages(300);
  XFilterResultPtr result(xfilter_result_new());
  learn_corpus(messages);
  for (size_t i = 0; i < messages.size();
       i += 10) {  // and some mistakes mended
    XMessageDataPtr m = tokens(messages[i].c_str());
    ASSERT_EQ(
        xfilter_bayes_learn(nullptr, m.get(), result.get(), i % 3 == 0, false),
        XF_NO_VERDICT);
  }
  // Switched on after the learning, so that the figures below come from classifying.
  xfilter_kvs_qdbm_set_verify(1);
  for (const std::string &text : corpus_messages(200)) {
    XMessageDataPtr m = tokens(text.c_str(), "Re: Offer!");
    double prob;
    classify(m.get(), &prob);
  }
  // No mismatches would prove nothing if few lookups had been compared. Over 200 messages this
  // asks for more than 50 each on average, beyond what the memo answers without the stores.
  EXPECT_GT(xfilter_kvs_qdbm_verified_lookups(), 10000);
  EXPECT_EQ(xfilter_kvs_qdbm_verify_mismatches(), 0);
  xfilter_kvs_qdbm_set_verify(0);
}

// Where the engine answers many lookups at once, a message's tokens and all
// their simpler forms are looked up in one call, and nothing else is read:
// the verdicts are those of lookups one by one.
TEST(BayesLookupTest, AnEngineThatBatchesLookupsAnswersAMessageInOneCall) {
  std::vector<std::string> learned = corpus_messages(120);
  std::vector<std::string> asked = corpus_messages(40);
  auto run = [&](bool batched) {
    static const XFilterKVSEngine engine = {
        m_open,          m_close, m_insert, m_delete, m_update,
        m_counted_fetch, nullptr, nullptr,  m_size,   m_foreach};
    static const XFilterKVSEngineExtra batching = {.fetch_ints = m_fetch_ints};
    // Both runs must learn from nothing, and at this point no handle points into the map.
    stores.clear();
    xfilter_kvs_set_engine(&engine);
    xfilter_kvs_set_engine_extra(batched ? &batching : nullptr);
    xfilter_bayes_db_reset();
    ScopedTempDir dir;
    EXPECT_EQ(xfilter_bayes_db_init(dir.path().c_str()), 0);
    learn_corpus(learned);
    // Learning reads the stores too, so the counters start again before the messages are asked
    // about.
    batched_calls = fetches_outside = 0;
    std::vector<double> probs;
    for (const std::string &text : asked) {
      XMessageDataPtr m(xfilter_message_data_new(text.c_str(), "text/plain"));
      xfilter_message_data_set_attribute(m.get(), XMD_SUBJECT, "Re: OFFER!!",
                                         0);
      XFilterPtr filter(xfilter_bayes_test_filter_new());
      XFilterResultPtr r(xfilter_result_new());
      xfilter_exec(filter.get(), m.get(), r.get());
      probs.push_back(xfilter_result_get_probability(r.get()));
    }
    xfilter_bayes_db_done();
    xfilter_bayes_db_reset();
    return probs;
  };
  std::vector<double> one_by_one = run(false);
  // Shows that the first run really took the single-lookup path; otherwise the comparison would
  // set one path against itself.
  EXPECT_EQ(batched_calls, 0);
  std::vector<double> batched = run(true);
  EXPECT_EQ(batched_calls, static_cast<int>(asked.size()));
  // A simpler form left out of the batch would be fetched singly when the lookup came to it, and
  // would be counted here.
  EXPECT_EQ(fetches_outside, 0);
  EXPECT_EQ(batched, one_by_one);
  xfilter_kvs_reset_engine();
  xfilter_kvs_qdbm_register();
}

// With a QDBM whose file layout was not checked, every count is read
// through Depot's own calls, and the verdicts come out the same.
TEST_F(BayesTestFilterTest, AnUncheckedQdbmVersionGivesTheSameVerdicts) {
  std::vector<std::string> messages = corpus_messages(150);
  XFilterResultPtr result(xfilter_result_new());
  learn_corpus(messages);
  auto verdicts = [&] {
    std::vector<std::pair<int, double>> seen;
    for (size_t i = 0; i < messages.size(); i += 2) {
      XMessageDataPtr m = tokens(messages[i].c_str(), "Re: Offer!");
      double prob;
      int status = classify(m.get(), &prob);
      seen.emplace_back(status, prob);
    }
    return seen;
  };
  std::vector<std::pair<int, double>> direct = verdicts();

  xfilter_bayes_db_done();
  xfilter_bayes_db_reset();
  // Must be set before the databases are opened again. It is cleared right after opening, and the
  // zero search counts below show that these handles still keep to Depot's calls.
  xfilter_kvs_qdbm_set_version("1.8.79");
  ASSERT_EQ(xfilter_bayes_db_init(dir_.path().c_str()), 0);
  xfilter_kvs_qdbm_set_version(nullptr);
  xfilter_kvs_qdbm_set_verify(1);  // counts any search of the file map
  std::vector<std::pair<int, double>> through_depot = verdicts();
  EXPECT_EQ(xfilter_kvs_qdbm_map_searches(), 0);
  EXPECT_EQ(xfilter_kvs_qdbm_verified_lookups(), 0);
  xfilter_kvs_qdbm_set_verify(0);

  EXPECT_EQ(through_depot, direct);
  // Equal lists would say little if every message got the same verdict, so all three must occur.
  std::set<int> statuses;
  for (const auto &v : direct) statuses.insert(v.first);
  EXPECT_EQ(statuses, (std::set<int>{XF_CLEAN, XF_JUNK, XF_UNCERTAIN}));
}

}  // namespace
