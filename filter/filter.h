// Filters and filter results: one named processing step of a chain, and the
// record one chain run fills in. A filter owns its name and its data record;
// a result owns the message data it holds. Getters return borrowed pointers.
#ifndef BRENVOK_FILTER_FILTER_H_
#define BRENVOK_FILTER_FILTER_H_

#include <memory>

#include "filter/filter-debug.h"
#include "filter/message-data.h"

// Status returned by every filter function; only XF_JUNK and the two errors
// end a chain.
enum {
  XF_CLEAN = 0,       // judged clean, or a test filter has no objection
  XF_JUNK = 1,        // judged junk
  XF_UNCERTAIN = 2,   // not classifiable either way
  XF_CONVERTED = 3,   // a content filter stored new message data
  XF_NO_VERDICT = 4,  // initial status; learning filters return it
  XF_TYPE_ERROR = 5,  // the input's mime type is not handled
  XF_ERROR = 6,       // any other failure
};

// Filter types.
enum {
  XF_CONTENT = 0,  // turns its input into new message data
  XF_TEST = 1,     // only judges
};

struct XFilter;
struct XFilterResult;
struct XFilterManager;

// A filter function gets its own filter, the input data and the run's result
// (which may be NULL), and returns a status value.
typedef int (*XFilterFunc)(XFilter *filter, XMessageData *msgdata,
                           XFilterResult *result);
// Frees a filter's data record.
typedef void (*XFilterDataFree)(void *data);

struct XFilter {
  int type;                 // XF_CONTENT or XF_TEST, fixed at creation
  char *name;               // owned copy (g_malloc'd)
  XFilterManager *manager;  // chain holding the filter, or NULL; not owned
  XFilter *next;            // following filter of that chain; not owned
  XFilterFunc func;         // NULL until set
  // The filter's own record, such as its parameters, which its function
  // reads through xfilter_get_data(): per filter, so that two chains in one
  // process can differ. NULL until set; freed with the filter.
  void *data;
  XFilterDataFree data_free;  // frees data, or NULL when nothing is to free
};

struct XFilterResult {
  int status;             // starts at XF_NO_VERDICT
  XMessageData *msgdata;  // latest content-filter output, owned, or NULL
  double probability;     // junk probability, starts at 0.5
};

// Returns a new filter of type with a copy of name and no function; free with
// xfilter_free(). REQUIRES: name != NULL.
XFilter *xfilter_new(int type, const char *name);
// Frees the name, the data record and the filter; NULL is ignored. Does not
// unlink it from a chain.
void xfilter_free(XFilter *filter);

// Returns the type; -1 for a NULL filter (precondition warning).
int xfilter_get_type(const XFilter *filter);
// Returns the name, owned by the filter; NULL for a NULL filter (warning).
const char *xfilter_get_name(const XFilter *filter);

// Stores func when the filter is a content filter; otherwise stores nothing
// and reports "XFILTER(filter)->type == XF_CONTENT".
void xfilter_set_content_filter_func(XFilter *filter, XFilterFunc func);
// Stores func when the filter is a test filter; otherwise stores nothing and
// reports "XFILTER(filter)->type == XF_TEST".
void xfilter_set_test_filter_func(XFilter *filter, XFilterFunc func);

// Takes ownership of data, the filter's own record, which data_free (or
// nothing, when NULL) frees with the filter; the record held before is freed
// first. With a NULL filter nothing is stored and data stays the caller's
// (precondition warning).
void xfilter_set_data(XFilter *filter, void *data, XFilterDataFree data_free);
// Returns the data record, owned by the filter, or NULL; NULL for a NULL
// filter (warning).
void *xfilter_get_data(const XFilter *filter);

// Calls the filter's function and returns its status unchanged. XF_ERROR if
// filter or msgdata is NULL (precondition warning) or no function is set
// (silently). Borrows all three; result may be NULL.
int xfilter_exec(XFilter *filter, XMessageData *msgdata, XFilterResult *result);

// Returns a new result: XF_NO_VERDICT, probability 0.5, no message data; free
// with xfilter_result_free().
XFilterResult *xfilter_result_new(void);
// Frees the held message data and the result; NULL is ignored.
void xfilter_result_free(XFilterResult *result);

// Store the value. REQUIRES: result != NULL (else a warning, no change).
void xfilter_result_set_status(XFilterResult *result, int status);
void xfilter_result_set_probability(XFilterResult *result, double probability);
// Frees the message data held before and takes ownership of msgdata (which
// may be NULL).
void xfilter_result_set_message_data(XFilterResult *result,
                                     XMessageData *msgdata);

// Returns the status; XF_ERROR for a NULL result (warning).
int xfilter_result_get_status(const XFilterResult *result);
// Returns the held message data, owned by the result, or NULL; NULL for a
// NULL result (warning).
XMessageData *xfilter_result_get_message_data(const XFilterResult *result);
// Hands the held message data to the caller, who frees it; the result holds
// none afterwards. NULL when it holds none, or for a NULL result (warning).
XMessageData *xfilter_result_take_message_data(XFilterResult *result);
// Returns the probability; 0.0 for a NULL result (warning).
double xfilter_result_get_probability(const XFilterResult *result);
// Writes "XFilterResult: status = %d, probability = %f\n" to standard output.
void xfilter_result_print(const XFilterResult *result);

// The opening checks of a filter function that handles text: a NULL result
// is a precondition failure of operation ("result != NULL") and gives
// XF_ERROR; input whose mime type is not text/* gives XF_TYPE_ERROR, which is
// stored in result. Returns 0 when the input can be handled, else that
// status, for the filter function to return.
int xfilter_check_text_input(const char *operation, XMessageData *msgdata,
                             XFilterResult *result);

// Owning pointers for C++ callers.
struct XFilterFree {
  void operator()(XFilter *filter) const { xfilter_free(filter); }
};
struct XFilterResultFree {
  void operator()(XFilterResult *result) const { xfilter_result_free(result); }
};
using XFilterPtr = std::unique_ptr<XFilter, XFilterFree>;
using XFilterResultPtr = std::unique_ptr<XFilterResult, XFilterResultFree>;

#endif  // BRENVOK_FILTER_FILTER_H_
