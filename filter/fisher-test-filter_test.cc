#include "filter/fisher-test-filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "filter/testutil.h"
#include "kvs/kvs.h"

namespace {

// The verdicts these tests work out by hand are for a junk cut-off of 0.99
// and a clean one of 0.45, whatever the defaults are.
FisherParams with_cutoffs_099() {
  FisherParams params;
  params.junk_cutoff = 0.99;
  params.clean_cutoff = 0.45;
  return params;
}

// Reference values were computed with Python's mpmath at 60 digits:
//   Q(chi2, 2k) = gammainc(k, chi2 / 2, inf, regularized=True)
//   f = (s x + n p) / (s + n), p = (j / Nj) / (j / Nj + c / Nc)
//   I = (1 + Q(-2 sum ln f, 2k) - Q(-2 sum ln(1 - f), 2k)) / 2

TEST(FisherTokenTest, RobinsonsFOnHandComputedCounts) {
  static const struct {
    int j, c, nj, nc;
    double f;
  } cases[] = {
      {0, 0, 4, 8, 0.52},                      // never seen: x
      {3, 0, 4, 8, 0.99716879846245609384},    // p = 1: (s x + 3) / (s + 3)
      {0, 5, 4, 8, 0.0018446331061421340029},  // p = 0: s x / (s + 5)
      {2, 1, 4, 8, 0.79834846576976605474},    // p = 0.8
      {1, 1, 10, 10, 0.50017642977500247795},  // p = 0.5
      {1, 0, 1, 1, 0.99160542346236981725},
      {100, 100, 1000, 10, 0.0099463848707564036702},  // p = 1/101
      {1, 2000, 3000, 2, 4.9589762658116988153e-6},
      {-3, 0, 4, 8, 0.52},  // a negative count counts as none
      {3, -1, 4, 8, 0.99716879846245609384},
  };
  FisherParams params;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.j) + "/" + std::to_string(c.c));
    EXPECT_NEAR(fisher_token_f(c.j, c.c, c.nj, c.nc, params), c.f, c.f * 1e-14);
  }
  params.s = 1;
  params.x = 0.4;
  // p = 1, n = 1: (1 * 0.4 + 1) / 2.
  EXPECT_DOUBLE_EQ(fisher_token_f(1, 0, 5, 5, params), 0.7);
}

TEST(FisherChiSquareTest, BothTailsInLogSpaceMatchHighPrecision) {
  static const struct {
    double chi2;
    size_t k;
    double log_upper, log_lower;  // ln Q and ln (1 - Q)
  } cases[] = {
      // Closed forms: Q(chi2, 2) = e^-m, Q(chi2, 4) = e^-m (1 + m).
      {2, 1, -1, -0.45867514538708189102},
      // ln 3 - 2 and ln (1 - 3 e^-2)
      {4, 2, -2 + 1.0986122886681098, -0.52088580766434435568},
      {7, 3, -1.1367902851895194734, -0.38690913824615687029},
      {1491, 1, -745.5, 0},  // e^-745.5 is below every double
      {40, 5, -10.985552864847866588, -0.000016944887493862581803},
      // e^-m alone underflows here, though Q itself is far from 0.
      {2000, 1000, -0.70159323664597249568, -0.68477186329031014615},
      {1990, 1000, -0.58203065549219592869, -0.81817213454824459267},
      {2010, 1000, -0.83669645857709563651, -0.56764125283496842779},
      {1600, 745, -3.7350205982775746858, -0.024162249568503614375},
      // Q itself far below the smallest double.
      {2000, 10, -950.62299837015607961, 0},
      {3000, 50, -1286.1847560848297966, 0},
      {5000, 300, -1569.6849929502899559, 0},
      {20000, 2000, -4787.2300571310792752, 0},
      {1e6, 7, -499927.84505894753613, 0},
      // And 1 - Q far below it.
      {1e-300, 5, 0, -3462.1308671366502984},
      {100, 1000, 0, -2050.0539351013932907},
      {0.4, 400, 0, -2644.47536407996501},
      {1e-3, 1, -0.00050000000000000001041, -7.6011524491254156957},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.chi2) + ", k=" + std::to_string(c.k));
    FisherTails got = fisher_chi2_tails(c.chi2, c.k);
    ASSERT_TRUE(std::isfinite(got.log_upper));
    ASSERT_TRUE(std::isfinite(got.log_lower));
    // Relative precision of each tail; ln of a tail near 1 is nearly 0.
    EXPECT_NEAR(got.log_upper, c.log_upper,
                std::max(std::fabs(c.log_upper) * 1e-12, 1e-15));
    EXPECT_NEAR(got.log_lower, c.log_lower,
                std::max(std::fabs(c.log_lower) * 1e-12, 1e-15));
    EXPECT_EQ(fisher_log_chi2_upper(c.chi2, c.k), got.log_upper);
  }
}

TEST(FisherChiSquareTest, TailEdges) {
  static const struct {
    double chi2;
    size_t k;
    double log_upper, log_lower;
  } cases[] = {
      {0, 3, 0, -INFINITY},  // Q(0) = 1
      {-1, 3, 0, -INFINITY},       {NAN, 3, 0, -INFINITY},
      {10, 0, 0, -INFINITY},  // no tokens
      {INFINITY, 4, -INFINITY, 0},
  };
  for (const auto &c : cases) {
    FisherTails got = fisher_chi2_tails(c.chi2, c.k);
    EXPECT_EQ(got.log_upper, c.log_upper) << c.chi2 << ", " << c.k;
    EXPECT_EQ(got.log_lower, c.log_lower) << c.chi2 << ", " << c.k;
  }
  // Neither tail is ever above 1, on either side of the switch at m = k.
  for (double chi2 = 1; chi2 < 60; chi2 += 0.25) {
    FisherTails got = fisher_chi2_tails(chi2, 15);
    EXPECT_LE(got.log_upper, 0.0);
    EXPECT_LE(got.log_lower, 0.0);
    EXPECT_NEAR(std::exp(got.log_upper) + std::exp(got.log_lower), 1.0, 1e-14)
        << chi2;
  }
}

TEST(FisherCombineTest, IndicatorOnHandComputedSets) {
  static const struct {
    std::vector<double> f;
    double indicator;
    int verdict;
  } cases[] = {
      // One token: H = f, S = 1 - f, so I = f.
      {{0.9}, 0.9, XF_UNCERTAIN},
      {{0.3}, 0.3, XF_CLEAN},
      {{0.995}, 0.995, XF_JUNK},
      {{0.99, 0.99}, 0.99938981715141795237, XF_JUNK},
      {{0.99, 0.2}, 0.73601608163126336584, XF_UNCERTAIN},
      {{0.01, 0.01, 0.01}, 0.00005735795202339580655, XF_CLEAN},
      {{0.2, 0.05, 0.1}, 0.019326378699123398185, XF_CLEAN},
      {{0.8, 0.8, 0.8, 0.8, 0.8, 0.3, 0.3, 0.3, 0.3},
       0.72958620750867948074,
       XF_UNCERTAIN},
  };
  FisherParams params = with_cutoffs_099();
  for (const auto &c : cases) {
    FisherScore score;
    fisher_combine(c.f.data(), c.f.size(), params, &score);
    EXPECT_NEAR(score.probability, c.indicator, 1e-14) << c.f.size();
    EXPECT_EQ(score.verdict, c.verdict) << c.f.size();
    EXPECT_EQ(score.combined, c.f.size());
  }
}

TEST(FisherCombineTest, ManyTokensNeitherUnderflowNorOverflow) {
  FisherParams params;
  FisherScore score;
  // 200 tokens at 0.001: H is about 2.5e-348, 1 - S about e^-2644.
  std::vector<double> clean(200, 0.001);
  fisher_combine(clean.data(), clean.size(), params, &score);
  EXPECT_EQ(score.probability, 0.0);
  EXPECT_EQ(score.clean_tail, 1.0);
  EXPECT_EQ(score.verdict, XF_CLEAN);
  // A clean indicator keeps its digits well below 1e-16.
  static const struct {
    size_t n;
    double indicator;
  } few[] = {
      {5, 3.3409916377945160842e-11},
      {8, 1.7828053655864037827e-16},
      {12, 1.8299971492229088575e-23},
  };
  for (const auto &c : few) {
    std::vector<double> f(c.n, 0.001);
    fisher_combine(f.data(), f.size(), params, &score);
    EXPECT_NEAR(score.probability, c.indicator, c.indicator * 1e-12) << c.n;
  }
  // 300 at 0.99999: S is about 9.6e-1055.
  std::vector<double> junk(300, 0.99999);
  fisher_combine(junk.data(), junk.size(), params, &score);
  EXPECT_EQ(score.probability, 1.0);
  EXPECT_EQ(score.verdict, XF_JUNK);
  // 40 at 0.999 and 3 at 0.01: S is about 2.8e-69 and H about 1 - 2.8e-10.
  std::vector<double> mixed(40, 0.999);
  mixed.insert(mixed.end(), 3, 0.01);
  fisher_combine(mixed.data(), mixed.size(), params, &score);
  EXPECT_NEAR(score.probability, 0.99999999985791720966, 1e-15);
  EXPECT_NEAR(score.junk_tail, 0.99999999971583441931, 1e-15);
  EXPECT_NEAR(score.clean_tail, 2.8259039434810848326e-69, 1e-82);
}

TEST(FisherCombineTest, NoTokenIsUncertainWhateverTheCutOffs) {
  FisherParams params;
  params.clean_cutoff = 0.6;
  FisherScore score;
  score.probability = 0.1;
  fisher_combine(nullptr, 0, params, &score);
  EXPECT_EQ(score.probability, 0.5);
  EXPECT_EQ(score.verdict, XF_UNCERTAIN);
  EXPECT_EQ(score.combined, 0u);
}

TEST(FisherCombineTest, CertainTokensWithoutAPriorGiveNoNaN) {
  // With --robs=0 a token seen on one side only has f exactly 0 or 1.
  FisherParams params;
  params.s = 0;
  EXPECT_EQ(fisher_token_f(3, 0, 5, 5, params), 1.0);
  EXPECT_EQ(fisher_token_f(0, 3, 5, 5, params), 0.0);
  FisherScore score;
  const double junk[] = {1.0, 0.9};  // S = 0: I = (H + 1) / 2
  fisher_combine(junk, 2, params, &score);
  // Q(chi2, 4) = e^-m (1 + m) with e^-m = 1 * 0.9.
  double h = 0.9 * (1 - std::log(0.9));
  EXPECT_NEAR(score.probability, (h + 1) / 2, 1e-15);
  EXPECT_EQ(score.clean_tail, 0.0);
  const double both[] = {0.0, 1.0};  // H = S = 0
  fisher_combine(both, 2, params, &score);
  EXPECT_EQ(score.probability, 0.5);
  EXPECT_EQ(score.verdict, XF_UNCERTAIN);
}

TEST(FisherParamsTest, OutOfRangeParametersAreNamed) {
  EXPECT_EQ(fisher_params_check(FisherParams{}), nullptr);
  static const struct {
    FisherParams params;
    const char *word;  // in the complaint
  } cases[] = {
      {{-0.1, 0.52, 0.1, 0.99, 0.45}, "--robs"},
      {{NAN, 0.52, 0.1, 0.99, 0.45}, "--robs"},
      {{0.0178, 1.5, 0.1, 0.99, 0.45}, "--robx"},
      {{0.0178, 0.52, 0.6, 0.99, 0.45}, "--min-dev"},
      {{0.0178, 0.52, -0.1, 0.99, 0.45}, "--min-dev"},
      {{0.0178, 0.52, 0.1, 1.2, 0.45}, "--clean-cutoff"},
      {{0.0178, 0.52, 0.1, 0.99, NAN}, "--clean-cutoff"},
      {{0.0178, 0.52, 0.1, 0.4, 0.45}, "below --junk"},
      {{0.0178, 0.52, 0.1, 0.5, 0.5}, "below --junk"},
  };
  for (const auto &c : cases) {
    const char *why = fisher_params_check(c.params);
    ASSERT_NE(why, nullptr) << c.word;
    EXPECT_NE(std::string(why).find(c.word), std::string::npos) << why;
  }
  // The edges themselves are allowed.
  EXPECT_EQ(fisher_params_check({0, 0, 0, 1, 0}), nullptr);
  EXPECT_EQ(fisher_params_check({0, 1, 0.5, 0.5, 0.49}), nullptr);
}

class FisherScoreTest : public BayesDbFixture {
 protected:
  void counts(const char *token, int j, int c) {
    if (j > 0) xfilter_kvs_set_int(junk(), token, j);
    if (c > 0) xfilter_kvs_set_int(clean(), token, c);
  }
  void learned(int junk_msgs, int clean_msgs) {
    bayes_state().junk_words_sum = 1000;
    bayes_state().clean_words_sum = 1000;
    bayes_state().junk_learn_count = junk_msgs;
    bayes_state().clean_learn_count = clean_msgs;
  }
  const FisherToken *find(const FisherScore &score, const char *token) {
    for (const FisherToken &t : score.tokens)
      if (t.token == token) return &t;
    return nullptr;
  }
};

TEST_F(FisherScoreTest, TokensAreCountedByTheClassifiersLookups) {
  learned(4, 8);
  counts("cash", 3, 0);
  counts("meeting", 0, 5);
  counts("offer", 2, 1);  // reached from Subject*Offer!
  XMessageDataPtr m = tokens("cash cash meeting unknown", "Offer!");
  FisherScore score;
  EXPECT_EQ(fisher_score_message(m.get(), FisherParams{}, true, &score),
            XF_UNCERTAIN);
  EXPECT_TRUE(score.learned);
  EXPECT_EQ(score.combined, 3u);
  EXPECT_NEAR(score.probability, 0.51078413352716558114, 1e-14);
  ASSERT_EQ(score.tokens.size(), 4u);

  // Listed farthest from 0.5 first.
  EXPECT_EQ(score.tokens[0].token, "meeting");
  EXPECT_EQ(score.tokens[1].token, "cash");
  EXPECT_EQ(score.tokens[2].token, "Subject*Offer!");
  EXPECT_EQ(score.tokens[3].token, "unknown");

  const FisherToken *cash = find(score, "cash");
  EXPECT_EQ(cash->count, 2);
  EXPECT_TRUE(cash->found);
  EXPECT_FALSE(cash->counts.degenerated);
  EXPECT_NEAR(cash->f, 0.99716879846245609384, 1e-15);
  EXPECT_TRUE(cash->passed);

  const FisherToken *offer = find(score, "Subject*Offer!");
  EXPECT_TRUE(offer->found);
  EXPECT_TRUE(offer->counts.degenerated);
  EXPECT_EQ(offer->counts.form, "offer");
  EXPECT_EQ(offer->counts.junk, 2);
  EXPECT_EQ(offer->counts.clean, 1);
  EXPECT_NEAR(offer->f, 0.79834846576976605474, 1e-15);

  const FisherToken *unknown = find(score, "unknown");
  EXPECT_FALSE(unknown->found);
  EXPECT_EQ(unknown->f, 0.52);
  EXPECT_FALSE(unknown->passed);

  // Without the listing the score is the same.
  FisherScore bare;
  fisher_score_message(m.get(), FisherParams{}, false, &bare);
  EXPECT_EQ(bare.probability, score.probability);
  EXPECT_TRUE(bare.tokens.empty());
}

TEST_F(FisherScoreTest, MinDevAndXDecideWhichTokensCombine) {
  learned(10, 10);
  counts("even", 1, 1);  // f = 0.5002
  counts("junky", 4, 0);
  XMessageDataPtr m = tokens("even junky unseen");
  FisherParams params;
  FisherScore score;
  fisher_score_message(m.get(), params, false, &score);
  EXPECT_EQ(score.combined, 1u);
  params.min_dev = 0;  // every token counts
  fisher_score_message(m.get(), params, false, &score);
  EXPECT_EQ(score.combined, 3u);
  params.min_dev = 0.1;
  params.x = 0.2;  // unseen tokens now lean clean enough to count
  fisher_score_message(m.get(), params, false, &score);
  EXPECT_EQ(score.combined, 2u);
}

TEST_F(FisherScoreTest, CutOffsAreInclusive) {
  learned(10, 10);
  counts("spammy", 6, 1);
  counts("hammy", 1, 6);
  FisherParams params;
  for (const char *text : {"spammy", "hammy"}) {
    SCOPED_TRACE(text);
    XMessageDataPtr m = tokens(text);
    FisherScore score;
    fisher_score_message(m.get(), params, false, &score);
    double at = score.probability;
    FisherParams edge = params;
    bool junk = text[0] == 's';
    double &cutoff = junk ? edge.junk_cutoff : edge.clean_cutoff;
    cutoff = at;
    EXPECT_EQ(fisher_score_message(m.get(), edge, false, &score),
              junk ? XF_JUNK : XF_CLEAN);
    cutoff = std::nextafter(at, junk ? 1.0 : 0.0);
    EXPECT_EQ(fisher_score_message(m.get(), edge, false, &score), XF_UNCERTAIN);
  }
}

TEST_F(FisherScoreTest, NothingLearnedOnEitherSideIsUncertainWithoutLookups) {
  counts("cash", 30, 0);
  XMessageDataPtr m = tokens("cash");
  for (auto [nj, nc] :
       {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}, std::pair{-1, 5}}) {
    learned(nj, nc);
    FisherScore score;
    EXPECT_EQ(fisher_score_message(m.get(), FisherParams{}, true, &score),
              XF_UNCERTAIN);
    EXPECT_EQ(score.probability, 0.5);
    EXPECT_FALSE(score.learned);
    EXPECT_TRUE(score.tokens.empty());
  }
  learned(5, 5);
  XMessageDataPtr empty = tokens("");
  FisherScore score;
  EXPECT_EQ(fisher_score_message(empty.get(), FisherParams{}, true, &score),
            XF_UNCERTAIN);
  EXPECT_EQ(score.probability, 0.5);
  EXPECT_TRUE(score.learned);
}

TEST_F(FisherScoreTest, ScoringWritesNothing) {
  learned(3, 3);
  counts("cash", 3, 0);
  XMessageDataPtr m = tokens("cash Cash CASH!! other", "Cash");
  FisherScore score;
  fisher_score_message(m.get(), FisherParams{}, true, &score);
  EXPECT_EQ(xfilter_kvs_get_record_size(junk()), 1);
  EXPECT_EQ(xfilter_kvs_get_record_size(clean()), 0);
  EXPECT_EQ(bayes_state().junk_learn_count, 3);
  EXPECT_EQ(read_file(file("status.dat")), "");
}

TEST_F(FisherScoreTest, TheFilterStoresIndicatorAndVerdict) {
  learned(10, 10);
  counts("cash", 30, 0);
  XFilterPtr filter(fisher_test_filter_new(with_cutoffs_099()));
  EXPECT_STREQ(xfilter_get_name(filter.get()), "fisher-test");
  EXPECT_EQ(xfilter_get_type(filter.get()), XF_TEST);

  XMessageDataPtr m = tokens("cash");
  XFilterResultPtr result(xfilter_result_new());
  EXPECT_EQ(xfilter_exec(filter.get(), m.get(), result.get()), XF_JUNK);
  EXPECT_EQ(xfilter_result_get_status(result.get()), XF_JUNK);
  double f = fisher_token_f(30, 0, 10, 10, FisherParams{});
  EXPECT_NEAR(xfilter_result_get_probability(result.get()), f, 1e-15);

  FisherParams strict = with_cutoffs_099();
  strict.junk_cutoff = 0.9999;
  XFilterPtr strict_filter(fisher_test_filter_new(strict));
  EXPECT_EQ(xfilter_exec(strict_filter.get(), m.get(), result.get()),
            XF_UNCERTAIN);

  XMessageDataPtr raw = tokens("cash", nullptr, "message/rfc822");
  XFilterResultPtr fresh(xfilter_result_new());
  EXPECT_EQ(xfilter_exec(filter.get(), raw.get(), fresh.get()), XF_TYPE_ERROR);
  EXPECT_EQ(xfilter_result_get_probability(fresh.get()), 0.5);

  xfilter_bayes_db_done();
  EXPECT_EQ(xfilter_exec(filter.get(), m.get(), fresh.get()), XF_ERROR);
  EXPECT_EQ(xfilter_result_get_status(fresh.get()), XF_ERROR);
  LogCapture log;
  EXPECT_EQ(xfilter_exec(filter.get(), m.get(), nullptr), XF_ERROR);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "fisher_test_func: assertion 'result != NULL' failed"}));

  // A filter whose parameters were taken away fails instead of crashing.
  ASSERT_EQ(xfilter_bayes_db_init(dir_.path().c_str()), 0);
  xfilter_set_data(filter.get(), nullptr, nullptr);
  XFilterResultPtr bare(xfilter_result_new());
  EXPECT_EQ(xfilter_exec(filter.get(), m.get(), bare.get()), XF_ERROR);
  EXPECT_EQ(xfilter_result_get_status(bare.get()), XF_ERROR);
}

// The parameters once lived in one variable of the process: setting them
// for a second chain changed the verdicts of the first.
TEST_F(FisherScoreTest, TwoFiltersInOneProcessScoreWithTheirOwnParameters) {
  learned(10, 10);
  counts("cash", 30, 0);
  FisherParams loose = with_cutoffs_099();
  FisherParams strict = with_cutoffs_099();
  strict.s = 1;  // f(cash) falls from 0.9997 to 0.9845, below 0.99
  XFilterPtr first(fisher_test_filter_new(loose));
  XFilterPtr second(fisher_test_filter_new(strict));
  loose.junk_cutoff = 0.1;  // each filter holds a copy of its own
  XMessageDataPtr m = tokens("cash cash");

  FisherScore expect_first, expect_second;
  fisher_score_message(m.get(), with_cutoffs_099(), false, &expect_first);
  fisher_score_message(m.get(), strict, false, &expect_second);
  ASSERT_EQ(expect_first.verdict, XF_JUNK);
  ASSERT_EQ(expect_second.verdict, XF_UNCERTAIN);
  ASSERT_NE(expect_first.probability, expect_second.probability);
  // In turn, twice, so that neither run leaves anything behind for the next.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    XFilterResultPtr a(xfilter_result_new());
    XFilterResultPtr b(xfilter_result_new());
    EXPECT_EQ(xfilter_exec(first.get(), m.get(), a.get()), XF_JUNK);
    EXPECT_EQ(xfilter_exec(second.get(), m.get(), b.get()), XF_UNCERTAIN);
    EXPECT_EQ(xfilter_result_get_probability(a.get()),
              expect_first.probability);
    EXPECT_EQ(xfilter_result_get_probability(b.get()),
              expect_second.probability);
  }
}

}  // namespace
