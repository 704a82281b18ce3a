// The Fisher scorer, a second classification filter beside "bayes-test" on
// the same token databases: Robinson's token probability f(w) combined with
// Fisher's chi-square method. It reads the same counts the classifier reads,
// for the same tokens, and never writes to the databases. Each filter owns a
// copy of the parameters it scores with.
#ifndef BRENVOK_FILTER_FISHER_TEST_FILTER_H_
#define BRENVOK_FILTER_FISHER_TEST_FILTER_H_

#include <cstddef>
#include <string>
#include <vector>

#include "filter/bayes-test-filter.h"
#include "filter/filter.h"

// The parameters, with the common defaults; brenvok-mail's options
// --robs, --robx, --min-dev, --junk-cutoff and --clean-cutoff set them.
struct FisherParams {
  double s = 0.0178;     // strength of the belief in x
  double x = 0.52;       // probability of a token never seen
  double min_dev = 0.1;  // tokens with |f - 0.5| below it are left out
  // The cut-offs: chosen on the first half of a date-ordered corpus,
  // learned message by message, for no more false positives and false
  // negatives there than bogofilter with the fewest messages uncertain.
  double junk_cutoff = 0.99999925;  // an indicator at or above it is junk
  double clean_cutoff = 0.425;      // at or below it, clean
};

// Returns NULL when the parameters can be used; otherwise a static text
// naming the option (--robs, --robx, --min-dev, --junk-cutoff,
// --clean-cutoff) that is out of range and what it must be.
const char *fisher_params_check(const FisherParams &params);

// Robinson's f(w) of a token counted junk times in junk mail and clean times
// in clean mail, with junk_messages and clean_messages learned: x for a token
// never seen, otherwise (s x + n p) / (s + n) with n = junk + clean and
// p = (junk / Nj) / (junk / Nj + clean / Nc). Negative counts count as 0.
// REQUIRES: junk_messages > 0 and clean_messages > 0.
double fisher_token_f(int junk, int clean, int junk_messages,
                      int clean_messages, const FisherParams &params);

// The two tails of the chi-square distribution with 2k degrees of freedom
// at chi2, as natural logarithms: upper = ln Q(chi2, 2k), the probability of
// exceeding chi2, and lower = ln (1 - Q). Computed in log space, so they stay
// finite however small a tail is (-inf only at chi2 = 0 or infinite chi2),
// and each to nearly full relative precision. For chi2 <= 0 or k = 0, Q = 1.
struct FisherTails {
  double log_upper;
  double log_lower;
};
FisherTails fisher_chi2_tails(double chi2, size_t k);

// Returns ln Q(chi2, 2k), the natural logarithm of the probability that a
// chi-square variable with 2k degrees of freedom exceeds chi2. Computed in
// log space, so it stays finite however small Q is: -inf only for an
// infinite chi2. 0 (Q = 1) for chi2 <= 0 or k = 0.
double fisher_log_chi2_upper(double chi2, size_t k);

// One token of a scored message.
struct FisherToken {
  std::string token;               // as collected from the message
  int count;                       // occurrences in the message
  bool found;                      // some form of it is in a database
  XFilterBayesTokenCounts counts;  // the counts f was computed from
  double f;                        // Robinson's f(w)
  bool passed;                     // |f - 0.5| >= min_dev: combined
};

struct FisherScore {
  double probability = 0.5;    // the indicator I = (1 + H - S) / 2, computed
                               // as (H + (1 - S)) / 2 from the lower tail
  int verdict = XF_UNCERTAIN;  // XF_JUNK, XF_CLEAN or XF_UNCERTAIN
  size_t combined = 0;         // k, the tokens that passed min_dev
  double junk_tail = 1.0;      // H = Q(-2 sum ln f, 2k)
  double clean_tail = 1.0;     // S = Q(-2 sum ln (1 - f), 2k)
  bool learned = false;        // both message counts were above 0
  std::vector<FisherToken> tokens;  // every token, when asked for
};

// Combines the f values of the k tokens that passed into score's
// probability, tails, count and verdict; with k = 0 the probability is 0.5
// and the verdict uncertain. Leaves score->tokens and score->learned alone.
void fisher_combine(const double *f, size_t k, const FisherParams &params,
                    FisherScore *score);

// Scores msgdata, the space-separated token text the word-separation filter
// gives, with the open databases and the learn counters. With keep_tokens,
// lists every token in score->tokens, farthest from 0.5 first (ties in byte
// order). Returns the verdict; XF_TYPE_ERROR for a type that is not text/*,
// XF_ERROR when the databases are not open. No message learned as junk, or
// none as clean, gives 0.5, uncertain, without a lookup.
int fisher_score_message(XMessageData *msgdata, const FisherParams &params,
                         bool keep_tokens, FisherScore *score);

// Returns a new test filter named "fisher-test", a stand-in for "bayes-test"
// at the end of the classifying chain, holding a copy of params in its data
// record; free with xfilter_free(). It scores with fisher_score_message,
// stores the indicator as the result's probability and the verdict as its
// status, and returns the verdict (or XF_TYPE_ERROR, XF_ERROR as
// fisher_score_message does; XF_ERROR and a precondition warning for a NULL
// result). REQUIRES: fisher_params_check(params) == NULL.
XFilter *fisher_test_filter_new(const FisherParams &params);

#endif  // BRENVOK_FILTER_FISHER_TEST_FILTER_H_
