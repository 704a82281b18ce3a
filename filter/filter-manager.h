// The filter manager: an ordered chain of filters run over one message. The
// manager owns every filter of its chain; a run returns a new result that the
// caller frees, and never frees the caller's message data.
#ifndef BRENVOK_FILTER_FILTER_MANAGER_H_
#define BRENVOK_FILTER_FILTER_MANAGER_H_

#include <memory>

#include "filter/filter.h"

struct XFilterManager {
  XFilter *first;  // head of the chain linked through XFilter::next, or NULL
};

// Creates one fully configured filter, or returns NULL on failure. Chains are
// NULL-terminated tables of constructors.
typedef XFilter *(*XFilterConstructor)(void);

// Returns a new empty manager; free with xfilter_manager_free().
XFilterManager *xfilter_manager_new(void);
// Frees every filter of the chain, first to last, then the manager; NULL is
// ignored.
void xfilter_manager_free(XFilterManager *mgr);

// Appends filter to the chain and takes ownership of it. Nothing changes when
// mgr or filter is NULL (precondition warning).
void xfilter_manager_filter_add(XFilterManager *mgr, XFilter *filter);
// Unlinks filter from the chain without freeing it: the caller owns it again.
// A filter that is not in the chain is left alone.
void xfilter_manager_filter_remove(XFilterManager *mgr, XFilter *filter);
// Appends one filter from each constructor of the NULL-terminated table.
// Returns 0, or -1 at the first constructor that gives NULL (the filters
// added before stay).
int xfilter_manager_add_filters(XFilterManager *mgr,
                                const XFilterConstructor *constructors);

// Runs the chain over msgdata, which stays the caller's. Returns a new result
// (free with xfilter_result_free()) holding the last content filter's output;
// NULL for a NULL mgr (warning).
XFilterResult *xfilter_manager_run(XFilterManager *mgr, XMessageData *msgdata);
// End-of-run step; the chain stays intact so the manager can run again.
void xfilter_manager_done(XFilterManager *mgr);

// Owning pointer for C++ callers.
struct XFilterManagerFree {
  void operator()(XFilterManager *mgr) const { xfilter_manager_free(mgr); }
};
using XFilterManagerPtr = std::unique_ptr<XFilterManager, XFilterManagerFree>;

#endif  // BRENVOK_FILTER_FILTER_MANAGER_H_
