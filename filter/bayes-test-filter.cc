#include "filter/bayes-test-filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter/bayes-memo.h"
#include "filter/bayes-private.h"
#include "filter/bayes-tokens.h"
#include "kvs/kvs.h"

namespace {

constexpr double kUnknownProb = 0.4;  // no probability could be computed
constexpr size_t kMaxCombined = 15;
constexpr double kNeutral = 0.5;
constexpr double kDistanceScale = 10000;
constexpr double kJunkAbove = 0.9;
constexpr double kCleanBelow = 0.1;
constexpr int kCleanWeight = 2;
constexpr int kClampThreshold = 10;
constexpr size_t kInitialEntries = 128;

// Never used in debug mode, which prints the working of every probability.
BayesProbabilityMemo &memo() {
  static BayesProbabilityMemo m;
  return m;
}

// The counts of a message's tokens and their simpler forms, fetched in one
// batched lookup where the engine answers many keys at once; while set,
// lookups take their counts from it.
using FetchedCounts = std::unordered_map<std::string, std::array<int, 2>>;
const FetchedCounts *&fetched_counts() {
  static const FetchedCounts *counts = nullptr;
  return counts;
}

struct Entry {
  const char *token;  // borrowed from the token table
  int count;          // occurrences in this message
  double prob;
};

struct Bounds {
  double low, high;
};

// The bounds widen with the evidence n = j + 2c.
Bounds bounds_for(int n) {
  switch (n) {
    case 1:
      return {0.4, 0.6};
    case 2:
      return {0.3, 0.7};
    case 3:
      return {0.2, 0.8};
    case 4:
      return {0.1, 0.9};
    default:
      return {0.001, 0.999};
  }
}

// The simpler form of a token that is in neither database: without its
// prefix, with one exclamation mark fewer, or in small letters. False when
// there is none.
bool degenerate(const char *token, std::string *simpler) {
  if (const char *star = strchr(token, '*')) {
    *simpler = star + 1;
    return true;
  }
  if (const char *bang = strchr(token, '!')) {
    size_t keep = bang - token + (bang[1] == '!' ? 1 : 0);
    simpler->assign(token, keep);
    return true;
  }
  bool capitals = false;
  for (const char *p = token; *p != '\0'; p++)
    if (g_ascii_isupper(*p)) capitals = true;
  if (!capitals) return false;
  simpler->assign(token);
  for (char &ch : *simpler) ch = g_ascii_tolower(ch);
  return true;
}

int compare_distance(const Entry &a, const Entry &b) {
  return bayes_compare_distance(a.prob, b.prob);
}

// A merge sort: the truncated comparison is not a strict weak order, and
// std::sort may read out of bounds under such a comparison. Merging only
// ever compares elements within both runs.
//
// Only the first keep places of the result are wanted, and the first keep
// elements a merge writes depend only on the first keep of each run it
// merges. So every run is cut to its first keep elements: the runs and
// their merges are the same as in the whole sort, and so are the first
// keep places, ties and their order included, at a fraction of the work.
// A run that starts at lo in a pass of the given width holds
// min(keep, width, size - lo) elements.
void sort_by_distance(std::vector<Entry> &entries, size_t keep) {
  const size_t size = entries.size();
  std::vector<Entry> buffer(size);
  for (size_t width = 1; width < size; width *= 2) {
    for (size_t lo = 0; lo < size; lo += 2 * width) {
      size_t mid = std::min(lo + width, size);
      size_t hi = std::min(lo + 2 * width, size);
      size_t i = lo, j = mid, k = lo;
      const size_t i_end = lo + std::min(keep, mid - lo);
      const size_t j_end = mid + std::min(keep, hi - mid);
      const size_t k_end = lo + std::min(keep, hi - lo);
      while (k < k_end && i < i_end && j < j_end)
        buffer[k++] = compare_distance(entries[j], entries[i]) < 0
                          ? entries[j++]
                          : entries[i++];
      while (k < k_end && i < i_end) buffer[k++] = entries[i++];
      while (k < k_end && j < j_end) buffer[k++] = entries[j++];
    }
    entries.swap(buffer);
  }
  entries.resize(std::min(keep, size));
}

}  // namespace

int bayes_compare_distance(double pa, double pb) {
  return static_cast<int>(kDistanceScale * std::fabs(kNeutral - pb) -
                          kDistanceScale * std::fabs(kNeutral - pa));
}

bool xfilter_bayes_lookup_token(const char *token,
                                XFilterBayesTokenCounts *counts) {
  const BayesState &state = bayes_state();
  counts->degenerated = false;
  counts->form.clear();
  const char *form = token;
  const FetchedCounts *fetched = fetched_counts();
  for (;;) {
    int found[2];
    auto it = fetched != nullptr ? fetched->find(form)
                                 : FetchedCounts::const_iterator{};
    if (fetched != nullptr && it != fetched->end()) {
      found[0] = it->second[0];
      found[1] = it->second[1];
    } else {
      xfilter_kvs_fetch_int_pair(state.junk_kvs, state.clean_kvs, form, found);
    }
    counts->junk = found[0];
    counts->clean = found[1];
    // Counts are positive in a sound database; wide arithmetic keeps odd
    // ones from overflowing.
    long long evidence =
        counts->junk + static_cast<long long>(kCleanWeight) * counts->clean;
    if (evidence != 0) return true;
    std::string simpler;
    if (!degenerate(form, &simpler)) {
      counts->junk = counts->clean = 0;
      return false;
    }
    xfilter_debug_print("[degen] %s -> %s\n", form, simpler.c_str());
    counts->form.swap(simpler);
    counts->degenerated = true;
    form = counts->form.c_str();
  }
}

namespace {

// The probability of token, as xfilter_bayes_token_prob() computes it; when
// detail is set, also which form gave it and that form's counts.
double token_prob(const char *token, const XFilterBayesLearnStatus *status,
                  XFilterBayesTokenScore *detail) {
  int total_junk = status->junk_words;
  int total_clean = status->nojunk_words;
  if (total_junk <= 0 || total_clean <= 0) return -1.0;

  XFilterBayesTokenCounts counts;
  if (!xfilter_bayes_lookup_token(token, &counts)) return -1.0;
  int j = counts.junk;
  int c = counts.clean;
  long long c2 = static_cast<long long>(kCleanWeight) * c;
  long long n = j + c2;

  Bounds b = bounds_for(n >= 1 && n <= 4 ? static_cast<int>(n) : 0);
  double junk_ratio = static_cast<double>(j) / total_junk;
  double clean_ratio = static_cast<double>(c2) / total_clean;
  double p = junk_ratio / (junk_ratio + clean_ratio);

  double prob;
  if (p < b.low) {
    prob = j != 0                  ? b.low + 0.002
           : c2 <= kClampThreshold ? b.low + 0.001
                                   : b.low;
  } else if (p > b.high) {
    prob = c != 0                 ? b.high - 0.002
           : j <= kClampThreshold ? b.high - 0.001
                                  : b.high;
  } else {
    prob = p;
  }
  const char *form = counts.degenerated ? counts.form.c_str() : token;
  xfilter_debug_print("%s: %4f (j: %d c: %lld)\n", form, prob, j, c2);
  if (detail != nullptr) {
    detail->form = form;
    detail->junk_count = j;
    detail->clean_count = c;
  }
  return prob;
}

// Starts bringing in, a token or two before it is scored, what scoring a
// token reads first: each is a cache miss, and started early it overlaps
// the work on the tokens before. Two tokens ahead, the token's memo slot;
// one token ahead, the memo entry when the slot says the memo holds the
// token, or else its buckets in both stores, which it is to be looked up
// in. Only where the memo is used: a run of one message spends its time
// faulting in the pages of the stores, which a prefetch does not do, and
// working out the buckets would only add to its instructions.
class LookAhead {
 public:
  LookAhead(const XFilterBayesTokens &tokens, bool memo)
      : next_(memo ? tokens.begin() : tokens.end()), end_(tokens.end()) {
    start();
    start();
    if (started_ > 0) prepare(ring_[0]);
  }
  // Called once for each token, in the order of the table: the token's
  // memo hash (0 when the memo is not used).
  uint32_t next() {
    uint32_t hash = ring_[at_ % kRing].hash;
    at_++;
    if (at_ < started_) prepare(ring_[at_ % kRing]);
    start();
    return hash;
  }

 private:
  struct Ahead {
    const std::string *token;
    uint32_t hash;
  };
  static constexpr size_t kRing = 2;

  // The first step for the next token of the table.
  void start() {
    if (next_ == end_) return;
    const std::string &token = (next_++)->first;
    ring_[started_++ % kRing] = {&token, memo().prefetch(token)};
  }
  // The second step, for the token scored next.
  void prepare(const Ahead &a) {
    if (memo().prefetch_entry(a.hash)) return;
    const BayesState &state = bayes_state();
    xfilter_kvs_prefetch_pair(state.junk_kvs, state.clean_kvs,
                              a.token->c_str());
  }

  XFilterBayesTokens::const_iterator next_, end_;
  Ahead ring_[kRing] = {};
  size_t at_ = 0;       // tokens scored
  size_t started_ = 0;  // tokens started on
};

// Fetches, in one batched lookup, the counts of every token of tokens and
// of all their simpler forms, which a lookup may go on to. The engine's
// answer brings the counters too, which are taken as they are now. False
// when the engine could not answer.
bool fetch_all(const XFilterBayesTokens &tokens, FetchedCounts *counts) {
  BayesState &state = bayes_state();
  std::vector<std::string> forms;
  for (const auto &[token, count] : tokens) {
    std::string form = token;
    for (;;) {
      if (!counts->emplace(form, std::array<int, 2>{0, 0}).second) break;
      forms.push_back(form);
      std::string simpler;
      if (!degenerate(form.c_str(), &simpler)) break;
      form.swap(simpler);
    }
  }
  std::vector<const char *> keys;
  keys.reserve(forms.size());
  for (const std::string &f : forms) keys.push_back(f.c_str());
  std::vector<int[2]> found(keys.size());
  if (xfilter_kvs_fetch_ints(state.junk_kvs, state.clean_kvs, keys.data(),
                             keys.size(), found.data()) != 0)
    return false;
  for (size_t i = 0; i < forms.size(); i++)
    (*counts)[forms[i]] = {found[i][0], found[i][1]};
  bayes_take_store_counters(state);
  return true;
}

// The revision of the stores' engine as last answered; -1 when it tells
// none (the stores are locked against other writers then).
long long store_revision() {
  XFilterKVSCounters counters;
  return xfilter_kvs_counters(bayes_state().junk_kvs, &counters)
             ? counters.revision
             : -1;
}

// Scores every token of tokens and ranks them; the message probability is
// that of the first kMaxCombined. REQUIRES: the databases are open and both
// learn counts are positive. fetched: the counts fetched in one lookup, or
// NULL to look each token up. With details set, also fills one score per
// entry, in the same order.
double score_message(const XFilterBayesTokens &tokens,
                     const XFilterBayesLearnStatus &status,
                     const FetchedCounts *fetched,
                     std::vector<XFilterBayesTokenScore> *details) {
  const BayesState &state = bayes_state();
  std::vector<Entry> entries;
  entries.reserve(std::max(kInitialEntries, tokens.size()));
  std::vector<XFilterBayesTokenScore> scored;

  // Explaining needs each token's form and counts, which the memo does not
  // keep; debug mode prints the working of every probability.
  bool remember = details == nullptr && !xfilter_get_debug_mode() &&
                  memo().check(status, store_revision());
  xfilter_kvs_begin(state.junk_kvs);
  xfilter_kvs_begin(state.clean_kvs);
  fetched_counts() = fetched;
  LookAhead ahead(tokens, remember && fetched_counts() == nullptr);
  for (const auto &[token, count] : tokens) {
    uint32_t hash = ahead.next();
    double p;
    if (details != nullptr) {
      XFilterBayesTokenScore detail{token, count, 0, {}, 0, 0};
      p = token_prob(token.c_str(), &status, &detail);
      detail.prob = p < 0 ? kUnknownProb : p;
      scored.push_back(std::move(detail));
    } else {
      auto compute = [&token, &status] {
        return token_prob(token.c_str(), &status, nullptr);
      };
      // The look-ahead hashes only the tokens it brings in; with the counts
      // fetched beforehand the memo hashes each itself.
      if (!remember)
        p = compute();
      else if (fetched != nullptr)
        p = memo().get(token, compute);
      else
        p = memo().get(token, hash, compute);
    }
    entries.push_back({token.c_str(), count, p < 0 ? kUnknownProb : p});
  }
  fetched_counts() = nullptr;
  xfilter_kvs_end(state.junk_kvs);
  xfilter_kvs_end(state.clean_kvs);
  // Explaining lists every token in order; classifying needs the first
  // kMaxCombined only.
  sort_by_distance(entries, details != nullptr ? entries.size() : kMaxCombined);

  xfilter_debug_print("\nmost interesting tokens:\n");
  double junk_product = 1.0, clean_product = 1.0;
  for (size_t i = 0; i < entries.size() && i < kMaxCombined; i++) {
    const Entry &e = entries[i];
    junk_product *= e.prob;
    clean_product *= 1.0 - e.prob;
    xfilter_debug_print("%s: %d %4f\n", e.token, e.count, e.prob);
  }
  double prob = junk_product / (junk_product + clean_product);
  xfilter_debug_print("\ncombined probability: %4f\n", prob);

  if (details != nullptr) {
    // The entries were sorted; put the details in the same order. Tokens
    // are distinct, so each entry finds its own.
    std::unordered_map<std::string_view, size_t> at;
    for (size_t i = 0; i < scored.size(); i++) at[scored[i].token] = i;
    details->clear();
    for (const Entry &e : entries)
      details->push_back(std::move(scored[at[e.token]]));
  }
  return prob;
}

// True when both databases are open; warns as the classifier does if not.
bool databases_open() {
  const BayesState &state = bayes_state();
  if (state.junk_kvs != nullptr && state.clean_kvs != nullptr) return true;
  g_warning("Cannot open junk database");
  return false;
}

// The message probability of msgdata (0.5 while either side has learned
// nothing) in *prob; details as score_message() fills them, left empty
// then. False when the stores' engine could not answer.
bool message_prob(XMessageData *msgdata,
                  std::vector<XFilterBayesTokenScore> *details, double *prob) {
  xfilter_debug_print("bayes-guessing message\n");
  *prob = kNeutral;
  const BayesState &state = bayes_state();
  auto collect = [msgdata] {
    XFilterBayesTokenPoolScope pooled;
    return xfilter_bayes_collect_tokens(msgdata);
  };
  // An engine across a network answers the whole message in one round
  // trip, the counters with it; the local one is read token by token, as
  // each is scored.
  XFilterBayesTokens tokens;
  FetchedCounts fetched;
  bool batched = xfilter_kvs_batches_lookups(state.junk_kvs, state.clean_kvs);
  if (batched) {
    tokens = collect();
    if (!fetch_all(tokens, &fetched)) return false;
  }
  XFilterBayesLearnStatus status;
  xfilter_bayes_get_learn_status(&status);
  if (status.junk_learned_num <= 0) {
    xfilter_debug_print("junk message not learned yet\n");
    return true;
  }
  if (status.nojunk_learned_num <= 0) {
    xfilter_debug_print("clean message not learned yet\n");
    return true;
  }
  xfilter_debug_print("\ncalculating probability for each tokens:\n");
  if (!batched) tokens = collect();
  *prob = score_message(tokens, status, batched ? &fetched : nullptr, details);
  return true;
}

int verdict_of(double prob) {
  return prob > kJunkAbove    ? XF_JUNK
         : prob < kCleanBelow ? XF_CLEAN
                              : XF_UNCERTAIN;
}

}  // namespace

XFilterBayesFetchScope::XFilterBayesFetchScope(
    const XFilterBayesTokens &tokens) {
  const BayesState &state = bayes_state();
  if (!xfilter_kvs_batches_lookups(state.junk_kvs, state.clean_kvs)) return;
  ok_ = fetch_all(tokens, &counts_);
  if (ok_ && fetched_counts() == nullptr) {
    fetched_counts() = &counts_;
    set_ = true;
  }
}

XFilterBayesFetchScope::~XFilterBayesFetchScope() {
  if (set_) fetched_counts() = nullptr;
}

double xfilter_bayes_token_prob(const char *token,
                                const XFilterBayesLearnStatus *status) {
  return token_prob(token, status, nullptr);
}

int xfilter_bayes_func(XFilter *, XMessageData *msgdata,
                       XFilterResult *result) {
  if (int status =
          xfilter_check_text_input("xfilter_bayes_func", msgdata, result))
    return status;
  if (!databases_open()) {
    xfilter_result_set_status(result, XF_ERROR);
    return XF_ERROR;
  }
  double prob;
  if (!message_prob(msgdata, nullptr, &prob)) {
    g_warning("Cannot read junk database: %s",
              xfilter_kvs_last_error(bayes_state().junk_kvs));
    xfilter_result_set_status(result, XF_ERROR);
    return XF_ERROR;
  }
  xfilter_result_set_probability(result, prob);
  int verdict = verdict_of(prob);
  xfilter_result_set_status(result, verdict);
  return verdict;
}

int xfilter_bayes_explain(XMessageData *msgdata,
                          std::vector<XFilterBayesTokenScore> *scores,
                          double *prob) {
  scores->clear();
  *prob = kNeutral;
  if (!xfilter_is_text_type(xfilter_message_data_get_mime_type(msgdata)))
    return XF_TYPE_ERROR;
  if (!databases_open()) return XF_ERROR;
  if (!message_prob(msgdata, scores, prob)) return XF_ERROR;
  return verdict_of(*prob);
}

XFilter *xfilter_bayes_test_filter_new(void) {
  XFilter *filter = xfilter_new(XF_TEST, "bayes-test");
  xfilter_set_test_filter_func(filter, xfilter_bayes_func);
  return filter;
}
