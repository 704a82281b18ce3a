// The learning filters: count the tokens of their text input into the junk
// or clean token database, or take them out again, and update the counters
// in status.dat. Also the token table of a message, shared with the
// classifier.
#ifndef BRENVOK_FILTER_BAYES_LEARN_FILTER_H_
#define BRENVOK_FILTER_BAYES_LEARN_FILTER_H_

#include <string>
#include <unordered_map>

#include "filter/filter.h"

// Return a new content filter named "bayes-learn-junk", "bayes-learn-clean",
// "bayes-unlearn-junk" or "bayes-unlearn-clean".
XFilter *xfilter_bayes_learn_junk_filter_new(void);
XFilter *xfilter_bayes_learn_clean_filter_new(void);
XFilter *xfilter_bayes_unlearn_junk_filter_new(void);
XFilter *xfilter_bayes_unlearn_clean_filter_new(void);

// The tokens of one message and how often each occurs in it.
using XFilterBayesTokens = std::unordered_map<std::string, int>;

// Returns the table of every space-separated token of msgdata: header tokens
// keyed "From*word", "To*word", "Cc*word" and "Subject*word", content tokens
// as they are. Loads the content when needed; never fails.
XFilterBayesTokens xfilter_bayes_collect_tokens(XMessageData *msgdata);

// Adds (is_learn) or subtracts the message's token counts to the junk
// (is_junk) or clean database, updates the counters and rewrites
// status.dat. Stores and returns XF_NO_VERDICT; XF_TYPE_ERROR for a type
// that is not text/*, XF_ERROR when the database is not open or result is
// NULL (precondition warning). Stores no message data.
int xfilter_bayes_learn(XFilter *filter, XMessageData *msgdata,
                        XFilterResult *result, bool is_junk, bool is_learn);

#endif  // BRENVOK_FILTER_BAYES_LEARN_FILTER_H_
