#include "filter/fisher-test-filter.h"

#include <algorithm>
#include <cmath>

#include "filter/bayes-db.h"
#include "filter/bayes-tokens.h"
#include "util/precondition.h"

namespace {

constexpr double kNeutral = 0.5;

bool in_range(double v, double low, double high) {
  return std::isfinite(v) && v >= low && v <= high;
}

int verdict_for(double indicator, const FisherParams &params) {
  if (indicator >= params.junk_cutoff) return XF_JUNK;
  if (indicator <= params.clean_cutoff) return XF_CLEAN;
  return XF_UNCERTAIN;
}

// Farthest from 0.5 first; equal distances in byte order of the token, so
// that a listing does not depend on the token table's order.
bool listed_before(const FisherToken &a, const FisherToken &b) {
  double da = std::fabs(a.f - kNeutral), db = std::fabs(b.f - kNeutral);
  if (da != db) return da > db;
  return a.token < b.token;
}

void free_params(void *params) { delete static_cast<FisherParams *>(params); }

int fisher_test_func(XFilter *filter, XMessageData *msgdata,
                     XFilterResult *result) {
  if (!precondition(result != nullptr, "fisher_test_func", "result != NULL"))
    return XF_ERROR;
  const auto *params =
      static_cast<const FisherParams *>(xfilter_get_data(filter));
  // Only a caller that replaced the filter's record can take it away.
  if (params == nullptr) {
    xfilter_result_set_status(result, XF_ERROR);
    return XF_ERROR;
  }
  FisherScore score;
  int status = fisher_score_message(msgdata, *params, false, &score);
  if (status != XF_TYPE_ERROR && status != XF_ERROR)
    xfilter_result_set_probability(result, score.probability);
  xfilter_result_set_status(result, status);
  return status;
}

}  // namespace

const char *fisher_params_check(const FisherParams &params) {
  if (!std::isfinite(params.s) || params.s < 0)
    return "--robs must be at least 0";
  if (!in_range(params.x, 0, 1)) return "--robx must lie between 0 and 1";
  if (!in_range(params.min_dev, 0, 0.5))
    return "--min-dev must lie between 0 and 0.5";
  if (!in_range(params.junk_cutoff, 0, 1) ||
      !in_range(params.clean_cutoff, 0, 1))
    return "--junk-cutoff and --clean-cutoff must lie between 0 and 1";
  if (params.clean_cutoff >= params.junk_cutoff)
    return "--clean-cutoff must lie below --junk-cutoff";
  return nullptr;
}

double fisher_token_f(int junk, int clean, int junk_messages,
                      int clean_messages, const FisherParams &params) {
  double j = std::max(junk, 0), c = std::max(clean, 0);
  double n = j + c;
  if (n == 0) return params.x;
  double junk_ratio = j / junk_messages, clean_ratio = c / clean_messages;
  double p = junk_ratio / (junk_ratio + clean_ratio);
  return (params.s * params.x + n * p) / (params.s + n);
}

namespace {

// ln(e^-m m^i / i!), the Poisson probability of i at mean m.
double log_poisson(double i, double m, double log_m) {
  return -m + i * log_m - std::lgamma(i + 1);
}

// ln Q for m >= k - 1 or Q near 0.5: the finite sum
// e^-m (1 + m + m^2/2! + ... + m^(k-1)/(k-1)!), its terms taken relative to
// the largest (the term i = floor(m), or the last), so that nothing
// underflows however large m is.
double log_upper_sum(double m, double log_m, size_t k) {
  double last = static_cast<double>(k - 1);
  double top = m >= last ? last : std::floor(m);
  double peak = log_poisson(top, m, log_m);
  double sum = 0;
  for (size_t i = 0; i < k; i++)
    sum += std::exp(log_poisson(static_cast<double>(i), m, log_m) - peak);
  return peak + std::log(sum);
}

// ln(1 - Q) for m < k: the series e^-m (m^k/k! + m^(k+1)/(k+1)! + ...),
// whose terms only fall, summed relative to the first until they no longer
// count.
double log_lower_series(double m, double log_m, size_t k) {
  double first = log_poisson(static_cast<double>(k), m, log_m);
  double sum = 1, term = 1;
  for (double i = static_cast<double>(k) + 1; term > sum * 1e-17; i++) {
    term *= m / i;
    sum += term;
  }
  return first + std::log(sum);
}

}  // namespace

FisherTails fisher_chi2_tails(double chi2, size_t k) {
  if (k == 0 || !(chi2 > 0)) return {0.0, -INFINITY};
  if (std::isinf(chi2)) return {-INFINITY, 0.0};
  double m = chi2 / 2, log_m = std::log(m);
  // The smaller tail is computed directly; the other is 1 minus it, which
  // keeps full precision since the smaller is at most about a half.
  if (m < static_cast<double>(k)) {
    double lower = log_lower_series(m, log_m, k);
    if (lower < std::log(0.5)) return {std::log1p(-std::exp(lower)), lower};
    return {std::min(0.0, log_upper_sum(m, log_m, k)), std::min(0.0, lower)};
  }
  double upper = log_upper_sum(m, log_m, k);
  if (upper < std::log(0.5)) return {upper, std::log1p(-std::exp(upper))};
  double lower = std::log1p(-std::exp(std::min(0.0, upper)));
  return {std::min(0.0, upper), lower};
}

double fisher_log_chi2_upper(double chi2, size_t k) {
  return fisher_chi2_tails(chi2, k).log_upper;
}

void fisher_combine(const double *f, size_t k, const FisherParams &params,
                    FisherScore *score) {
  score->combined = k;
  score->junk_tail = score->clean_tail = 1.0;
  score->probability = kNeutral;
  score->verdict = XF_UNCERTAIN;
  if (k == 0) return;
  double sum_ln_f = 0, sum_ln_not_f = 0;
  for (size_t i = 0; i < k; i++) {
    sum_ln_f += std::log(f[i]);
    sum_ln_not_f += std::log1p(-f[i]);
  }
  FisherTails junk = fisher_chi2_tails(-2 * sum_ln_f, k);
  FisherTails clean = fisher_chi2_tails(-2 * sum_ln_not_f, k);
  score->junk_tail = std::exp(junk.log_upper);
  score->clean_tail = std::exp(clean.log_upper);
  // (1 + H - S) / 2 with 1 - S taken as the lower tail itself: a clean
  // message's indicator keeps its digits instead of the rounding of 1 - S.
  score->probability = (score->junk_tail + std::exp(clean.log_lower)) / 2;
  score->verdict = verdict_for(score->probability, params);
}

int fisher_score_message(XMessageData *msgdata, const FisherParams &params,
                         bool keep_tokens, FisherScore *score) {
  *score = FisherScore{};
  if (!xfilter_is_text_type(xfilter_message_data_get_mime_type(msgdata)))
    return XF_TYPE_ERROR;
  if (!xfilter_bayes_db_is_open()) return XF_ERROR;

  // A store across a network answers all the lookups, and the counters,
  // in one request.
  XFilterBayesTokens tokens = xfilter_bayes_collect_tokens(msgdata);
  XFilterBayesFetchScope fetched(tokens);
  if (!fetched.ok()) return XF_ERROR;
  XFilterBayesLearnStatus status;
  xfilter_bayes_get_learn_status(&status);
  if (status.junk_learned_num <= 0 || status.nojunk_learned_num <= 0)
    return score->verdict;
  score->learned = true;

  std::vector<double> passed;
  passed.reserve(tokens.size());
  if (keep_tokens) score->tokens.reserve(tokens.size());
  XFilterBayesTokenCounts counts;
  for (const auto &[token, count] : tokens) {
    bool found = xfilter_bayes_lookup_token(token.c_str(), &counts);
    double f =
        fisher_token_f(counts.junk, counts.clean, status.junk_learned_num,
                       status.nojunk_learned_num, params);
    bool pass = std::fabs(f - kNeutral) >= params.min_dev;
    if (pass) passed.push_back(f);
    if (keep_tokens)
      score->tokens.push_back({token, count, found, counts, f, pass});
  }
  fisher_combine(passed.data(), passed.size(), params, score);
  if (keep_tokens)
    std::sort(score->tokens.begin(), score->tokens.end(), listed_before);
  return score->verdict;
}

XFilter *fisher_test_filter_new(const FisherParams &params) {
  XFilter *filter = xfilter_new(XF_TEST, "fisher-test");
  xfilter_set_data(filter, new FisherParams(params), free_params);
  xfilter_set_test_filter_func(filter, fisher_test_func);
  return filter;
}
