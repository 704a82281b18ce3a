// The sender list filters of the classifying chain. They judge nothing yet:
// each returns XF_CLEAN without touching the result, so the chain goes on.
#ifndef BRENVOK_FILTER_LIST_FILTERS_H_
#define BRENVOK_FILTER_LIST_FILTERS_H_

#include "filter/filter.h"

// Return a new test filter named "blacklist" / "whitelist"; the chain's
// manager frees it.
XFilter *xfilter_blacklist_filter_new(void);
XFilter *xfilter_whitelist_filter_new(void);
// True for a filter made by one of the two: it reads nothing of the message.
bool xfilter_is_list_filter(const XFilter *filter);

#endif  // BRENVOK_FILTER_LIST_FILTERS_H_
