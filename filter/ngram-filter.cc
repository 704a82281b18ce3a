#include "filter/ngram-filter.h"

XFilter *xfilter_ngram_filter_new(void) {
  XFilter *filter = xfilter_new(XF_CONTENT, "ngram");
  xfilter_set_content_filter_func(filter, xfilter_ngram_func);
  return filter;
}

int xfilter_ngram_func(XFilter *, XMessageData *msgdata,
                       XFilterResult *result) {
  if (int status =
          xfilter_check_text_input("xfilter_ngram_func", msgdata, result))
    return status;
  const char *mime_type = xfilter_message_data_get_mime_type(msgdata);

  // Everything is read from the input before the output replaces it in the
  // result, since the input may be the result's own message data.
  XMessageData *output = xfilter_message_data_new(nullptr, mime_type);
  const char *content = xfilter_message_data_get_content(msgdata);
  if (msgdata == xfilter_result_get_message_data(result) &&
      content == msgdata->content) {
    // The input goes when the output replaces it: its content moves over
    // rather than being held twice.
    xfilter_message_data_set_content(output, msgdata->content);
    msgdata->content = nullptr;
  } else {
    xfilter_message_data_set_content(output, g_strdup(content));
  }
  xfilter_message_data_copy_attributes(output, msgdata);

  xfilter_result_set_message_data(result, output);
  xfilter_result_set_status(result, XF_CONVERTED);
  return XF_CONVERTED;
}
