// The "text-content" filter: turns a message file into UTF-8 text/plain
// message data with the From, To, Cc and Subject attributes.
#ifndef BRENVOK_FILTER_CONTENT_FILTER_H_
#define BRENVOK_FILTER_CONTENT_FILTER_H_

#include "filter/filter.h"

// Returns a new content filter named "text-content".
XFilter *xfilter_content_filter_new(void);

#endif  // BRENVOK_FILTER_CONTENT_FILTER_H_
