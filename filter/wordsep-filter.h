// The "wordsep" filter: rewrites text content and attributes as words
// separated by single spaces, for mixed Western and Japanese text. Words
// taken from URLs in the body carry the prefix "Url*".
#ifndef BRENVOK_FILTER_WORDSEP_FILTER_H_
#define BRENVOK_FILTER_WORDSEP_FILTER_H_

#include "filter/filter.h"
#include "util/pull-stream.h"

// Returns a new content filter named "wordsep".
XFilter *xfilter_wordsep_filter_new(void);

// Stores the split content and attributes of msgdata as new message data in
// result and returns XF_CONVERTED; XF_TYPE_ERROR for a type that is not
// text/*, XF_ERROR for a NULL result (precondition warning).
int xfilter_wordsep_func(XFilter *filter, XMessageData *msgdata,
                         XFilterResult *result);

// Splits UTF-8 text into words joined by single spaces. url_words marks text
// taken from a URL: its words get "Url*" and no URLs are looked for in it;
// header_text switches URL detection off. Returns a new string (g_free it).
// REQUIRES: text != NULL.
char *wordsep_split(const char *text, bool url_words, bool header_text);
// The same, looking at every character in turn where wordsep_split() takes
// a run of letters and digits at once: for tests, which compare the two.
char *wordsep_split_stepwise(const char *text, bool url_words,
                             bool header_text);

// Splits the text that reader makes, piece by piece, into what
// wordsep_split() makes of the whole of it with url_words and header_text
// off: the text is never held whole, only from the start of the word being
// read on. A NUL byte ends the text. Returns a new string (g_free it), or
// NULL when the reader failed.
// REQUIRES: reader != NULL.
char *wordsep_split_reader(PullProducer *reader);

#endif  // BRENVOK_FILTER_WORDSEP_FILTER_H_
