// Stand-in for the text-content filter, which is still to be built: just
// enough for every chain to run end to end. It goes away when the real
// filter lands.
#include "filter/content-filter.h"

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

}  // namespace

XFilter *xfilter_content_filter_new(void) {
  XFilter *filter = xfilter_new(XF_CONTENT, "text-content");
  xfilter_set_content_filter_func(filter, content_func);
  return filter;
}
