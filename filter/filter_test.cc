/*
 * Tests filters, filter results and the debug print through their public functions, and reads the
 * fields of XFilter directly where no getter exists. Small helpers stand in for real filter
 * functions and free functions; some of them note what they were given in variables of this
 * namespace, which the tests then compare. Those variables and the debug flag outlive a single
 * test, so a test that depends on them sets or clears them itself. Ownership is checked by
 * replacing or freeing a record and looking at what was freed or can still be read.
 */
#include "filter/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testutil.h"

namespace {

// Only the address of this function matters: the setter test compares it with the stored pointer
// and does not call it.
int return_junk(XFilter *, XMessageData *, XFilterResult *) { return XF_JUNK; }

// Records what it was called with, to show xfilter_exec passes all three on.
XFilter *seen_filter;
XMessageData *seen_msgdata;
XFilterResult *seen_result;
int record_call(XFilter *f, XMessageData *m, XFilterResult *r) {
  seen_filter = f;
  seen_msgdata = m;
  seen_result = r;
  // 42 is no value of the status enum, so a test that gets it back knows it came from here and not
  // from xfilter_exec.
  return 42;
}

TEST(FilterTest, NewFilterCopiesNameAndHasNoFunction) {
  std::string name = "wordsep";
  XFilterPtr filter(xfilter_new(XF_CONTENT, name.c_str()));
  // Changes the source string after the call; a filter that kept only the pointer would now report
  // "Wordsep".
  name[0] = 'W';
  EXPECT_STREQ(xfilter_get_name(filter.get()), "wordsep");
  EXPECT_EQ(xfilter_get_type(filter.get()), XF_CONTENT);
  EXPECT_EQ(filter->manager, nullptr);
  EXPECT_EQ(filter->next, nullptr);
  EXPECT_EQ(filter->func, nullptr);
}

TEST(FilterTest, ExecPassesArgumentsAndReturnsStatusUnchanged) {
  XFilterPtr filter(xfilter_new(XF_TEST, "t"));
  xfilter_set_test_filter_func(filter.get(), record_call);
  XMessageDataPtr msgdata(xfilter_message_data_new("x", "text/plain"));
  XFilterResultPtr result(xfilter_result_new());
  EXPECT_EQ(xfilter_exec(filter.get(), msgdata.get(), result.get()), 42);
  EXPECT_EQ(seen_filter, filter.get());
  EXPECT_EQ(seen_msgdata, msgdata.get());
  EXPECT_EQ(seen_result, result.get());
  // A NULL result is the filter function's business, not exec's.
  EXPECT_EQ(xfilter_exec(filter.get(), msgdata.get(), nullptr), 42);
  // The first call left a real pointer here, so NULL shows that the second call did reach the
  // function.
  EXPECT_EQ(seen_result, nullptr);
}

TEST(FilterTest, ExecWithoutFunctionGivesErrorSilently) {
  LogCapture log;
  XFilterPtr filter(xfilter_new(XF_CONTENT, "empty"));
  // The message data is a real record, though created with NULL content, so the missing function
  // is the only cause of XF_ERROR here.
  XMessageDataPtr msgdata(xfilter_message_data_new(nullptr, "text/plain"));
  EXPECT_EQ(xfilter_exec(filter.get(), msgdata.get(), nullptr), XF_ERROR);
  EXPECT_TRUE(log.entries().empty());
}

TEST(FilterTest, SetterOfTheOtherTypeStoresNothingAndWarns) {
  LogCapture log;
  XFilterPtr content(xfilter_new(XF_CONTENT, "c"));
  XFilterPtr test(xfilter_new(XF_TEST, "t"));
  xfilter_set_test_filter_func(content.get(), return_junk);
  xfilter_set_content_filter_func(test.get(), return_junk);
  EXPECT_EQ(content->func, nullptr);
  EXPECT_EQ(test->func, nullptr);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "xfilter_set_test_filter_func: assertion "
                                "'XFILTER(filter)->type == XF_TEST' failed",
                                "xfilter_set_content_filter_func: assertion "
                                "'XFILTER(filter)->type == XF_CONTENT' failed",
                            }));
  // The matching setters store the function.
  xfilter_set_content_filter_func(content.get(), return_junk);
  xfilter_set_test_filter_func(test.get(), return_junk);
  EXPECT_EQ(content->func, return_junk);
  EXPECT_EQ(test->func, return_junk);
}

// Counts the records freed, to show a filter frees its data exactly once.
std::vector<int> freed;
// The value is noted before the delete, since the record cannot be read afterwards; the list keeps
// the order of freeing.
void free_counted(void *data) {
  freed.push_back(*static_cast<int *>(data));
  delete static_cast<int *>(data);
}

TEST(FilterTest, DataRecordIsOwnedByTheFilterAndFreedWithIt) {
  freed.clear();
  XFilterPtr filter(xfilter_new(XF_TEST, "t"));
  EXPECT_EQ(xfilter_get_data(filter.get()), nullptr);
  int *one = new int(1);
  xfilter_set_data(filter.get(), one, free_counted);
  EXPECT_EQ(xfilter_get_data(filter.get()), one);
  xfilter_set_data(filter.get(), one, free_counted);  // the same record again
  EXPECT_TRUE(freed.empty());
  xfilter_set_data(filter.get(), new int(2), free_counted);
  EXPECT_EQ(freed, std::vector<int>{1});  // the record it replaces
  EXPECT_EQ(*static_cast<int *>(xfilter_get_data(filter.get())), 2);
  filter.reset();
  // The reset frees record 2 alone; a second 1 in the list would mean the replaced record was
  // freed again.
  EXPECT_EQ(freed, (std::vector<int>{1, 2}));

  // A record with no free function stays the caller's.
  int mine = 3;
  XFilterPtr borrowing(xfilter_new(XF_TEST, "b"));
  xfilter_set_data(borrowing.get(), &mine, nullptr);
  EXPECT_EQ(xfilter_get_data(borrowing.get()), &mine);
  borrowing.reset();
  EXPECT_EQ(freed, (std::vector<int>{1, 2}));
}

TEST(FilterTest, PreconditionFailuresReturnFallbacksAndNameTheOperation) {
  LogCapture log;
  XMessageDataPtr msgdata(xfilter_message_data_new(nullptr, "text/plain"));
  XFilterPtr filter(xfilter_new(XF_TEST, "t"));

  EXPECT_EQ(xfilter_get_type(nullptr), -1);
  EXPECT_EQ(xfilter_get_name(nullptr), nullptr);
  // Refused data stays with the caller, and a local variable needs no freeing.
  int data = 0;
  xfilter_set_data(nullptr, &data, nullptr);
  EXPECT_EQ(xfilter_get_data(nullptr), nullptr);
  EXPECT_EQ(xfilter_exec(nullptr, msgdata.get(), nullptr), XF_ERROR);
  // This filter has no function either, but msgdata is tested first, so the warning still appears.
  EXPECT_EQ(xfilter_exec(filter.get(), nullptr, nullptr), XF_ERROR);
  EXPECT_EQ(xfilter_result_get_status(nullptr), XF_ERROR);
  EXPECT_EQ(xfilter_result_get_message_data(nullptr), nullptr);
  EXPECT_EQ(xfilter_result_get_probability(nullptr), 0.0);

  // Compares the whole list, so a missing, extra or reordered warning fails the test.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "xfilter_get_type: assertion 'filter != NULL' failed",
                "xfilter_get_name: assertion 'filter != NULL' failed",
                "xfilter_set_data: assertion 'filter != NULL' failed",
                "xfilter_get_data: assertion 'filter != NULL' failed",
                "xfilter_exec: assertion 'filter != NULL' failed",
                "xfilter_exec: assertion 'msgdata != NULL' failed",
                "xfilter_result_get_status: assertion 'result != NULL' failed",
                "xfilter_result_get_message_data: assertion 'result != NULL' "
                "failed",
                "xfilter_result_get_probability: assertion 'result != NULL' "
                "failed",
            }));
  for (const auto &entry : log.entries()) {
    EXPECT_EQ(entry.domain, "") << "the filter library logs without a domain";
    EXPECT_EQ(entry.level, G_LOG_LEVEL_CRITICAL);
  }
}

TEST(FilterResultTest, NewResultIsUndecided) {
  XFilterResultPtr result(xfilter_result_new());
  EXPECT_EQ(xfilter_result_get_status(result.get()), XF_NO_VERDICT);
  EXPECT_EQ(xfilter_result_get_probability(result.get()), 0.5);
  EXPECT_EQ(xfilter_result_get_message_data(result.get()), nullptr);
}

TEST(FilterResultTest, SettingMessageDataFreesThePreviousRecord) {
  // Under AddressSanitizer a missed free is a leak report and a double free
  // an error; the checks here show the result holds the newest record.
  XFilterResultPtr result(xfilter_result_new());
  // Plain pointers, because the result takes ownership of both; an owning pointer here would free
  // them a second time.
  XMessageData *first = xfilter_message_data_new("one", "text/plain");
  XMessageData *second = xfilter_message_data_new("two", "text/plain");
  xfilter_result_set_message_data(result.get(), first);
  xfilter_result_set_message_data(result.get(), second);
  EXPECT_EQ(xfilter_result_get_message_data(result.get()), second);
  xfilter_result_set_message_data(result.get(), second);  // same record again
  // Reads the record after the repeated store; had that store freed it, this would be a use of
  // freed memory.
  EXPECT_STREQ(xfilter_message_data_get_content(second), "two");
  xfilter_result_set_message_data(result.get(), nullptr);
  EXPECT_EQ(xfilter_result_get_message_data(result.get()), nullptr);
}

TEST(FilterResultTest, TakingTheMessageDataLeavesTheResultWithout) {
  XFilterResultPtr result(xfilter_result_new());
  XMessageData *held = xfilter_message_data_new("one", "text/plain");
  xfilter_result_set_message_data(result.get(), held);
  XMessageDataPtr taken(xfilter_result_take_message_data(result.get()));
  EXPECT_EQ(taken.get(), held);
  EXPECT_EQ(xfilter_result_get_message_data(result.get()), nullptr);
  EXPECT_EQ(xfilter_result_take_message_data(result.get()), nullptr);
  result.reset();  // frees nothing that was taken
  EXPECT_STREQ(xfilter_message_data_get_content(taken.get()), "one");
  // Capturing starts only here, so the list holds just the warning of the NULL call.
  LogCapture log;
  EXPECT_EQ(xfilter_result_take_message_data(nullptr), nullptr);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"xfilter_result_take_message_data: "
                                     "assertion 'result != NULL' failed"});
}

TEST(FilterResultTest, PrintShowsStatusAndProbabilityWithSixDecimals) {
  XFilterResultPtr result(xfilter_result_new());
  xfilter_result_set_status(result.get(), XF_JUNK);
  // %f rounds to six decimals: the seventh digit here is 3, so the value prints as 0.987654.
  xfilter_result_set_probability(result.get(), 0.987654321);
  StreamCapture out(stdout);
  xfilter_result_print(result.get());
  EXPECT_EQ(out.text(), "XFilterResult: status = 1, probability = 0.987654\n");
}

TEST(DebugPrintTest, SilentWhenOffAndCutAt1023BytesWhenOn) {
  xfilter_set_debug_mode(0);
  {
    // Each capture has a block of its own, so no two of them are alive at once.
    StreamCapture err(stderr);
    xfilter_debug_print("hidden %d\n", 1);
    EXPECT_EQ(err.text(), "");
  }

  xfilter_set_debug_mode(1);
  EXPECT_EQ(xfilter_get_debug_mode(), 1);
  std::string long_text(2000, 'x');
  {
    StreamCapture err(stderr);
    xfilter_debug_print("shown %s\n", "as is");
    // The buffer holds 1024 bytes with the ending zero byte, so 2000 characters are cut to 1023;
    // no newline is added after the cut.
    xfilter_debug_print("%s", long_text.c_str());
    EXPECT_EQ(err.text(), "shown as is\n" + std::string(1023, 'x'));
  }
  {
    StreamCapture err(stderr);
    // Exactly 1023 characters and the zero byte fill the buffer, so nothing is lost at the limit.
    xfilter_debug_print("%s", std::string(1023, 'y').c_str());
    EXPECT_EQ(err.text(), std::string(1023, 'y'));
  }
  // The flag is shared by the whole process, so it is switched off again for whatever test runs
  // next.
  xfilter_set_debug_mode(0);
}

}  // namespace
