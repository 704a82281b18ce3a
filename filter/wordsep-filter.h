// The "wordsep" filter: rewrites text content and attributes as words
// separated by single spaces.
#ifndef BRENVOK_FILTER_WORDSEP_FILTER_H_
#define BRENVOK_FILTER_WORDSEP_FILTER_H_

#include "filter/filter.h"

// Returns a new content filter named "wordsep".
XFilter *xfilter_wordsep_filter_new(void);

#endif  // BRENVOK_FILTER_WORDSEP_FILTER_H_
