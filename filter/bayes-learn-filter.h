// The learning filters: count the tokens of their text input into the junk
// or clean token database, or take them out again, and update the counters.
#ifndef BRENVOK_FILTER_BAYES_LEARN_FILTER_H_
#define BRENVOK_FILTER_BAYES_LEARN_FILTER_H_

#include "filter/filter.h"

// Return a new content filter named "bayes-learn-junk", "bayes-learn-clean",
// "bayes-unlearn-junk" or "bayes-unlearn-clean".
XFilter *xfilter_bayes_learn_junk_filter_new(void);
XFilter *xfilter_bayes_learn_clean_filter_new(void);
XFilter *xfilter_bayes_unlearn_junk_filter_new(void);
XFilter *xfilter_bayes_unlearn_clean_filter_new(void);

#endif  // BRENVOK_FILTER_BAYES_LEARN_FILTER_H_
