// The classification filter: turns the token counts of both databases into a
// junk probability and a verdict.
#ifndef BRENVOK_FILTER_BAYES_TEST_FILTER_H_
#define BRENVOK_FILTER_BAYES_TEST_FILTER_H_

#include "filter/filter.h"

// Returns a new test filter named "bayes-test".
XFilter *xfilter_bayes_test_filter_new(void);

#endif  // BRENVOK_FILTER_BAYES_TEST_FILTER_H_
