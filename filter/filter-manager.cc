/*
 * Keeps filters in a singly linked chain and passes one message through them in the order they
 * were added. During a run the filters share one result: a filter works on the message data last
 * stored there, or on the caller's data while nothing has been stored, so the output of one filter
 * becomes the input of the next. The status a filter returns decides whether the chain goes on.
 */
#include "filter/filter-manager.h"

#include "util/precondition.h"

namespace {

// Source name shown in the debug line of a run.
constexpr char kModuleName[] = "filter-manager";

// Printf-style formatting has no defined behaviour for a NULL %s argument, so a missing name or
// mime type is printed as this text.
const char *str_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

}  // namespace

XFilterManager *xfilter_manager_new(void) { return g_new0(XFilterManager, 1); }

void xfilter_manager_free(XFilterManager *mgr) {
  if (mgr == nullptr) return;
  XFilter *filter = mgr->first;
  while (filter != nullptr) {
    XFilter *next = filter->next;
    xfilter_free(filter);
    filter = next;
  }
  g_free(mgr);
}

void xfilter_manager_filter_add(XFilterManager *mgr, XFilter *filter) {
  if (!precondition(mgr != nullptr, "xfilter_manager_filter_add",
                    "mgr != NULL"))
    return;
  if (!precondition(filter != nullptr, "xfilter_manager_filter_add",
                    "filter != NULL"))
    return;
  // link points at the slot to fill, either first or the next field of the last filter, so an
  // empty chain needs no case of its own.
  XFilter **link = &mgr->first;
  while (*link != nullptr) link = &(*link)->next;
  *link = filter;
  filter->next = nullptr;
  filter->manager = mgr;
}

void xfilter_manager_filter_remove(XFilterManager *mgr, XFilter *filter) {
  if (!precondition(mgr != nullptr, "xfilter_manager_filter_remove",
                    "mgr != NULL"))
    return;
  if (!precondition(filter != nullptr, "xfilter_manager_filter_remove",
                    "filter != NULL"))
    return;
  // Walks the slots instead of the filters, so the head is unlinked like any other: in a chain A,
  // B, C, removing B ends with link at A's next field, which then receives C.
  for (XFilter **link = &mgr->first; *link != nullptr; link = &(*link)->next) {
    if (*link == filter) {
      *link = filter->next;
      filter->next = nullptr;
      filter->manager = nullptr;
      return;
    }
  }
}

int xfilter_manager_add_filters(XFilterManager *mgr,
                                const XFilterConstructor *constructors) {
  if (!precondition(mgr != nullptr, "xfilter_manager_add_filters",
                    "mgr != NULL"))
    return -1;
  if (!precondition(constructors != nullptr, "xfilter_manager_add_filters",
                    "constructors != NULL"))
    return -1;
  for (const XFilterConstructor *ctor = constructors; *ctor != nullptr;
       ctor++) {
    XFilter *filter = (*ctor)();
    if (filter == nullptr) return -1;
    xfilter_manager_filter_add(mgr, filter);
  }
  return 0;
}

XFilterResult *xfilter_manager_run(XFilterManager *mgr, XMessageData *msgdata) {
  if (!precondition(mgr != nullptr, "xfilter_manager_run", "mgr != NULL"))
    return nullptr;

  xfilter_debug_print("%s: %s: run filter chain\n", kModuleName,
                      "xfilter_manager_run");
  XFilterResult *result = xfilter_result_new();
  // The caller's data is not tested for NULL: the mime type lookups of the
  // debug lines and xfilter_exec report it, and XF_ERROR ends the chain.
  XMessageData *data = msgdata;

  for (XFilter *filter = mgr->first; filter != nullptr; filter = filter->next) {
    xfilter_debug_print(
        "exec filter: %s [%s] in data type: %s\n", str_or_null(filter->name),
        filter->type != XF_CONTENT ? "test filter" : "content filter",
        str_or_null(xfilter_message_data_get_mime_type(data)));

    // The returned status only steers this loop and is not copied into the result, so a verdict
    // gets into the result only if the filter function stores it there.
    int status = xfilter_exec(filter, data, result);
    // Storing new message data frees the record held before, so the pointer is taken from the
    // result again after each call; an old one could refer to freed memory.
    if (result->msgdata != nullptr) data = result->msgdata;

    xfilter_debug_print("exec filter: %s: status %d: out data type: %s\n",
                        str_or_null(filter->name), status,
                        str_or_null(xfilter_message_data_get_mime_type(data)));

    if (status == XF_JUNK) {
      xfilter_debug_print("filter returned XF_JUNK, end filter chain\n");
      break;
    }
    if (status == XF_TYPE_ERROR || status == XF_ERROR) {
      xfilter_debug_print("filter returned error, end filter chain\n");
      break;
    }
  }

  xfilter_manager_done(mgr);
  return result;
}

void xfilter_manager_done(XFilterManager *mgr) {
  // The check is the whole of this step: nothing follows it to skip.
  (void)precondition(mgr != nullptr, "xfilter_manager_done", "mgr != NULL");
}
