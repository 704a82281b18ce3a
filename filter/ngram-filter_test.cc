/*
 * Runs the "ngram" filter through xfilter_exec() and checks what it leaves in the result: separate
 * message data with the same content, type and attributes, or an error status. Each test builds
 * its own objects, so nothing carries over between them. The last test calls xfilter_ngram_func()
 * directly to reach its check for a missing result.
 */
#include "filter/ngram-filter.h"

#include <gtest/gtest.h>

#include "util/testutil.h"

namespace {

TEST(NgramFilterTest, CopiesContentTypeAndAttributesUnchanged) {
  XFilterPtr filter(xfilter_ngram_filter_new());
  EXPECT_STREQ(xfilter_get_name(filter.get()), "ngram");
  EXPECT_EQ(xfilter_get_type(filter.get()), XF_CONTENT);

  // The double space and the newline would show up any splitting or trimming on the way through.
  XMessageDataPtr in(
      xfilter_message_data_new("free  money\nnow", "text/plain"));
  xfilter_message_data_set_attribute(in.get(), XMD_FROM, "a b", 0);
  xfilter_message_data_set_attribute(in.get(), XMD_SUBJECT, "win", 0);
  XFilterResultPtr result(xfilter_result_new());

  EXPECT_EQ(xfilter_exec(filter.get(), in.get(), result.get()), XF_CONVERTED);
  EXPECT_EQ(xfilter_result_get_status(result.get()), XF_CONVERTED);
  XMessageData *out = xfilter_result_get_message_data(result.get());
  ASSERT_NE(out, nullptr);
  ASSERT_NE(out, in.get());
  EXPECT_STREQ(xfilter_message_data_get_content(out), "free  money\nnow");
  EXPECT_STREQ(xfilter_message_data_get_mime_type(out), "text/plain");
  EXPECT_STREQ(xfilter_message_data_get_attribute(out, XMD_FROM), "a b");
  EXPECT_EQ(xfilter_message_data_get_attribute(out, XMD_TO), nullptr);
  EXPECT_STREQ(xfilter_message_data_get_attribute(out, XMD_SUBJECT), "win");
}

TEST(NgramFilterTest, InputHeldByTheResultIsReadBeforeItIsReplaced) {
  XFilterPtr filter(xfilter_ngram_filter_new());
  XFilterResultPtr result(xfilter_result_new());
  // The result takes held over, so it has no smart pointer here and is not read after the call.
  // The mixed-case type also shows that the text check ignores case.
  XMessageData *held = xfilter_message_data_new("tokens", "TEXT/Plain");
  xfilter_result_set_message_data(result.get(), held);
  EXPECT_EQ(xfilter_exec(filter.get(), held, result.get()), XF_CONVERTED);
  EXPECT_STREQ(xfilter_message_data_get_content(
                   xfilter_result_get_message_data(result.get())),
               "tokens");
}

TEST(NgramFilterTest, NonTextInputIsATypeErrorAndLeavesTheResultAlone) {
  XFilterPtr filter(xfilter_ngram_filter_new());
  // A bare "text" has no slash and subtype, so it must fail like the other two.
  for (const char *type : {"message/rfc822", "text", "image/png"}) {
    SCOPED_TRACE(type);
    XMessageDataPtr in(xfilter_message_data_new("x", type));
    XFilterResultPtr result(xfilter_result_new());
    EXPECT_EQ(xfilter_exec(filter.get(), in.get(), result.get()),
              XF_TYPE_ERROR);
    // The status is written even on a type error; only the message data stays unset.
    EXPECT_EQ(xfilter_result_get_status(result.get()), XF_TYPE_ERROR);
    EXPECT_EQ(xfilter_result_get_message_data(result.get()), nullptr);
  }
}

TEST(NgramFilterTest, NullResultIsAPreconditionFailure) {
  LogCapture log;
  XMessageDataPtr in(xfilter_message_data_new("x", "text/plain"));
  EXPECT_EQ(xfilter_ngram_func(nullptr, in.get(), nullptr), XF_ERROR);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "xfilter_ngram_func: assertion 'result != NULL' failed"}));
}

}  // namespace
