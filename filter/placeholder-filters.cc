// Stand-ins for the filters and token databases that are still to be built:
// just enough for every chain to run end to end. Each one goes away when the
// real module lands.
#include "filter/bayes-learn-filter.h"
#include "filter/bayes-status.h"
#include "filter/bayes-test-filter.h"
#include "filter/content-filter.h"
#include "filter/wordsep-filter.h"

namespace {

// Passes the file's raw text on as text/plain; XF_ERROR when it cannot be
// read.
int content_func(XFilter *, XMessageData *msgdata, XFilterResult *result) {
  if (result == nullptr) return XF_ERROR;
  const char *content = xfilter_message_data_get_content(msgdata);
  if (content == nullptr) {
    xfilter_result_set_status(result, XF_ERROR);
    return XF_ERROR;
  }
  XMessageData *output = xfilter_message_data_new(content, "text/plain");
  xfilter_result_set_message_data(result, output);
  xfilter_result_set_status(result, XF_CONVERTED);
  return XF_CONVERTED;
}

int pass_func(XFilter *, XMessageData *, XFilterResult *result) {
  if (result == nullptr) return XF_ERROR;
  return XF_CONVERTED;
}

int learn_func(XFilter *, XMessageData *, XFilterResult *result) {
  if (result == nullptr) return XF_ERROR;
  xfilter_result_set_status(result, XF_NO_VERDICT);
  return XF_NO_VERDICT;
}

int test_func(XFilter *, XMessageData *, XFilterResult *result) {
  if (result == nullptr) return XF_ERROR;
  xfilter_result_set_status(result, XF_UNCERTAIN);
  xfilter_result_set_probability(result, 0.5);
  return XF_UNCERTAIN;
}

XFilter *content_filter(const char *name, XFilterFunc func) {
  XFilter *filter = xfilter_new(XF_CONTENT, name);
  xfilter_set_content_filter_func(filter, func);
  return filter;
}

}  // namespace

XFilter *xfilter_content_filter_new(void) {
  return content_filter("text-content", content_func);
}

XFilter *xfilter_wordsep_filter_new(void) {
  return content_filter("wordsep", pass_func);
}

XFilter *xfilter_bayes_learn_junk_filter_new(void) {
  return content_filter("bayes-learn-junk", learn_func);
}

XFilter *xfilter_bayes_learn_clean_filter_new(void) {
  return content_filter("bayes-learn-clean", learn_func);
}

XFilter *xfilter_bayes_unlearn_junk_filter_new(void) {
  return content_filter("bayes-unlearn-junk", learn_func);
}

XFilter *xfilter_bayes_unlearn_clean_filter_new(void) {
  return content_filter("bayes-unlearn-clean", learn_func);
}

XFilter *xfilter_bayes_test_filter_new(void) {
  XFilter *filter = xfilter_new(XF_TEST, "bayes-test");
  xfilter_set_test_filter_func(filter, test_func);
  return filter;
}

int xfilter_bayes_print_status(int) { return 0; }
