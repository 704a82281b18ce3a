// The classification filter: turns the token counts of both databases into a
// junk probability and a verdict (junk above 0.9, clean below 0.1).
#ifndef BRENVOK_FILTER_BAYES_TEST_FILTER_H_
#define BRENVOK_FILTER_BAYES_TEST_FILTER_H_

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "filter/bayes-db.h"
#include "filter/bayes-tokens.h"
#include "filter/filter.h"

// Returns a new test filter named "bayes-test".
XFilter *xfilter_bayes_test_filter_new(void);

// Stores the message's junk probability and verdict in result and returns the
// verdict (XF_JUNK, XF_CLEAN or XF_UNCERTAIN); XF_TYPE_ERROR for a type that
// is not text/*, XF_ERROR when the databases are not open or result is NULL
// (precondition warning). Stores no message data.
int xfilter_bayes_func(XFilter *filter, XMessageData *msgdata,
                       XFilterResult *result);

// Returns the junk probability of one token under the learn status, trying
// simpler forms of a token never seen; -1.0 when none can be computed.
// REQUIRES: token and status != NULL; the databases are open.
double xfilter_bayes_token_prob(const char *token,
                                const XFilterBayesLearnStatus *status);

// The classifier's ranking of two token probabilities: negative when pa is
// farther from 0.5 than pb, positive when nearer, 0 for distances that
// differ by less than 1/10000 (the difference is truncated).
int bayes_compare_distance(double pa, double pb);

// How one token of a message was scored, for explaining a verdict.
struct XFilterBayesTokenScore {
  std::string token;  // as collected from the message
  int count;          // its occurrences in the message
  double prob;        // the probability used; 0.4 when none could be computed
  std::string form;   // the form whose counts gave prob: the token itself or
                      // a simpler form of it; empty when none was found
  int junk_count;     // that form's count in the junk database
  int clean_count;    // and in the clean database (not doubled)
};

// Scores msgdata exactly as xfilter_bayes_func() does and returns the same
// verdict and probability (in *prob), without a result. *scores gets every
// token in the classifier's ranking, so the first 15 are those combined;
// it stays empty while either side has learned nothing, or on an error
// (XF_TYPE_ERROR, XF_ERROR as xfilter_bayes_func() gives them).
int xfilter_bayes_explain(XMessageData *msgdata,
                          std::vector<XFilterBayesTokenScore> *scores,
                          double *prob);

// The counts the classifier goes by for one token.
struct XFilterBayesTokenCounts {
  int junk;          // count in junk.db, 0 when absent
  int clean;         // count in clean.db, 0 when absent
  bool degenerated;  // the counts are those of a simpler form
  std::string form;  // that simpler form; empty unless degenerated
};

// Looks token up in both databases and, when it is in neither, its simpler
// forms in turn (without its prefix, with one exclamation mark fewer, in
// small letters) until one is found. Returns true with the counts of the form
// found; false, with both counts 0, when no form is in either database. Emits
// a "[degen]" debug line per simpler form tried.
// REQUIRES: the databases are open.
bool xfilter_bayes_lookup_token(const char *token,
                                XFilterBayesTokenCounts *counts);

// While it lives, xfilter_bayes_lookup_token() answers from the counts of
// tokens and all their simpler forms, fetched in one request when the
// engine answers many keys at once (an engine across a network; the
// counters come with the answer). With a local engine it fetches nothing.
// ok() is false when the engine could not answer.
class XFilterBayesFetchScope {
 public:
  explicit XFilterBayesFetchScope(const XFilterBayesTokens &tokens);
  ~XFilterBayesFetchScope();
  XFilterBayesFetchScope(const XFilterBayesFetchScope &) = delete;
  XFilterBayesFetchScope &operator=(const XFilterBayesFetchScope &) = delete;
  bool ok() const { return ok_; }

 private:
  std::unordered_map<std::string, std::array<int, 2>> counts_;
  bool ok_ = true;
  bool set_ = false;
};

#endif  // BRENVOK_FILTER_BAYES_TEST_FILTER_H_
