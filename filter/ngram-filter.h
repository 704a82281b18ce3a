// The "ngram" filter: the n-gram stage of every chain, which hands its text
// input on unchanged as new message data.
#ifndef BRENVOK_FILTER_NGRAM_FILTER_H_
#define BRENVOK_FILTER_NGRAM_FILTER_H_

#include "filter/filter.h"

// Returns a new content filter named "ngram".
XFilter *xfilter_ngram_filter_new(void);

// Stores a copy of msgdata (content, mime type, attributes) in result and
// returns XF_CONVERTED; XF_TYPE_ERROR for a type that is not text/*, XF_ERROR
// for a NULL result (precondition warning).
int xfilter_ngram_func(XFilter *filter, XMessageData *msgdata,
                       XFilterResult *result);

#endif  // BRENVOK_FILTER_NGRAM_FILTER_H_
