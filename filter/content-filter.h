// The "text-content" filter: turns a message, a file or the same bytes in
// memory, into UTF-8 text/plain message data, the texts of all its text and
// HTML parts and the names of its attachments, with From, To, Cc and
// Subject as attributes.
#ifndef BRENVOK_FILTER_CONTENT_FILTER_H_
#define BRENVOK_FILTER_CONTENT_FILTER_H_

#include "filter/filter.h"

// Returns a new content filter named "text-content".
XFilter *xfilter_content_filter_new(void);

// Stores the text of the message/rfc822 message, from its file or its bytes
// (or of text/* input), in result and returns XF_CONVERTED; XF_TYPE_ERROR for
// other types, XF_ERROR when the message has neither, its file cannot be
// read or result is NULL (precondition warning).
int xfilter_content_func(XFilter *filter, XMessageData *msgdata,
                         XFilterResult *result);

#endif  // BRENVOK_FILTER_CONTENT_FILTER_H_
