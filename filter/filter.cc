/*
 * Creates, runs and frees single filters, and manages the result record that they fill in. A
 * filter is created first, then given a function by the setter that matches its type and, if
 * needed, a data record; xfilter_exec then calls that function. Filter functions report through
 * the result's setters, and whoever started the run reads the outcome through the getters.
 */
#include "filter/filter.h"

#include <cstdio>

#include "util/precondition.h"

XFilter *xfilter_new(int type, const char *name) {
  // Zeroed memory leaves func, data, data_free and both chain links NULL, so the filter can be
  // freed or added to a chain straight away.
  XFilter *filter = g_new0(XFilter, 1);
  filter->type = type;
  filter->name = g_strdup(name);
  return filter;
}

namespace {

void free_data(XFilter *filter) {
  // Called whenever a free function is set, even while data is NULL, so such a function must
  // accept NULL if it is ever stored with a NULL record.
  if (filter->data_free != nullptr) filter->data_free(filter->data);
  filter->data = nullptr;
  filter->data_free = nullptr;
}

}  // namespace

void xfilter_free(XFilter *filter) {
  if (filter == nullptr) return;
  free_data(filter);
  g_free(filter->name);
  g_free(filter);
}

int xfilter_get_type(const XFilter *filter) {
  if (!precondition(filter != nullptr, "xfilter_get_type", "filter != NULL"))
    return -1;
  return filter->type;
}

const char *xfilter_get_name(const XFilter *filter) {
  if (!precondition(filter != nullptr, "xfilter_get_name", "filter != NULL"))
    return nullptr;
  return filter->name;
}

void xfilter_set_content_filter_func(XFilter *filter, XFilterFunc func) {
  if (!precondition(filter != nullptr, "xfilter_set_content_filter_func",
                    "filter != NULL"))
    return;
  // xfilter_exec does not look at the type, so a function is matched to its kind of filter here. A
  // NULL func passes the check and removes the function, after which xfilter_exec gives XF_ERROR.
  if (!precondition(filter->type == XF_CONTENT,
                    "xfilter_set_content_filter_func",
                    "XFILTER(filter)->type == XF_CONTENT"))
    return;
  filter->func = func;
}

void xfilter_set_test_filter_func(XFilter *filter, XFilterFunc func) {
  if (!precondition(filter != nullptr, "xfilter_set_test_filter_func",
                    "filter != NULL"))
    return;
  if (!precondition(filter->type == XF_TEST, "xfilter_set_test_filter_func",
                    "XFILTER(filter)->type == XF_TEST"))
    return;
  filter->func = func;
}

void xfilter_set_data(XFilter *filter, void *data, XFilterDataFree data_free) {
  if (!precondition(filter != nullptr, "xfilter_set_data", "filter != NULL"))
    return;
  // Storing the same record again must not free it under the filter.
  if (filter->data != data) free_data(filter);
  // When the same record is stored again only its free function can change; passing NULL for it
  // then leaves the freeing of the record to the caller.
  filter->data = data;
  filter->data_free = data_free;
}

void *xfilter_get_data(const XFilter *filter) {
  if (!precondition(filter != nullptr, "xfilter_get_data", "filter != NULL"))
    return nullptr;
  return filter->data;
}

int xfilter_exec(XFilter *filter, XMessageData *msgdata,
                 XFilterResult *result) {
  if (!precondition(filter != nullptr, "xfilter_exec", "filter != NULL"))
    return XF_ERROR;
  if (!precondition(msgdata != nullptr, "xfilter_exec", "msgdata != NULL"))
    return XF_ERROR;
  if (filter->func == nullptr) return XF_ERROR;
  return filter->func(filter, msgdata, result);
}

XFilterResult *xfilter_result_new(void) {
  XFilterResult *result = g_new0(XFilterResult, 1);
  // Zeroed memory would read as XF_CLEAN, which is 0, so the undecided status has to be set
  // explicitly.
  result->status = XF_NO_VERDICT;
  result->msgdata = nullptr;
  result->probability = 0.5;
  return result;
}

void xfilter_result_free(XFilterResult *result) {
  if (result == nullptr) return;
  xfilter_message_data_free(result->msgdata);
  g_free(result);
}

void xfilter_result_set_status(XFilterResult *result, int status) {
  if (!precondition(result != nullptr, "xfilter_result_set_status",
                    "result != NULL"))
    return;
  result->status = status;
}

void xfilter_result_set_probability(XFilterResult *result, double probability) {
  if (!precondition(result != nullptr, "xfilter_result_set_probability",
                    "result != NULL"))
    return;
  result->probability = probability;
}

void xfilter_result_set_message_data(XFilterResult *result,
                                     XMessageData *msgdata) {
  if (!precondition(result != nullptr, "xfilter_result_set_message_data",
                    "result != NULL"))
    return;
  // Storing the same record again must not free it under the caller.
  if (result->msgdata != msgdata) xfilter_message_data_free(result->msgdata);
  result->msgdata = msgdata;
}

XMessageData *xfilter_result_take_message_data(XFilterResult *result) {
  if (!precondition(result != nullptr, "xfilter_result_take_message_data",
                    "result != NULL"))
    return nullptr;
  XMessageData *msgdata = result->msgdata;
  // Cleared so that freeing the result later does not free the record the caller now owns.
  result->msgdata = nullptr;
  return msgdata;
}

int xfilter_result_get_status(const XFilterResult *result) {
  if (!precondition(result != nullptr, "xfilter_result_get_status",
                    "result != NULL"))
    return XF_ERROR;
  return result->status;
}

XMessageData *xfilter_result_get_message_data(const XFilterResult *result) {
  if (!precondition(result != nullptr, "xfilter_result_get_message_data",
                    "result != NULL"))
    return nullptr;
  return result->msgdata;
}

double xfilter_result_get_probability(const XFilterResult *result) {
  if (!precondition(result != nullptr, "xfilter_result_get_probability",
                    "result != NULL"))
    return 0.0;
  return result->probability;
}

void xfilter_result_print(const XFilterResult *result) {
  if (!precondition(result != nullptr, "xfilter_result_print",
                    "result != NULL"))
    return;
  printf("XFilterResult: status = %d, probability = %f\n", result->status,
         result->probability);
}

int xfilter_check_text_input(const char *operation, XMessageData *msgdata,
                             XFilterResult *result) {
  // operation is passed on as the name in the warning, so the message points at the calling filter
  // function. The result is tested before the mime type because a type error has to be stored in
  // it.
  if (!precondition(result != nullptr, operation, "result != NULL"))
    return XF_ERROR;
  if (!xfilter_is_text_type(xfilter_message_data_get_mime_type(msgdata))) {
    xfilter_result_set_status(result, XF_TYPE_ERROR);
    return XF_TYPE_ERROR;
  }
  // This 0 equals XF_CLEAN in value but only means that the caller may go on; it is not stored as
  // a verdict.
  return 0;
}
