/*
 * Runs manager chains made of small fake filters that log each call, with the content they
 * received, in the shared calls list. The fake content filter appends its name to the text, so a
 * string such as "in+a+b" shows which filters ran and what each one saw. Debug output is captured
 * from standard error and precondition warnings from the log, and both are compared as exact text.
 * Since calls and the debug flag outlive a single test, the fixture resets them.
 */
#include "filter/filter-manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testutil.h"

namespace {

// What the test filters saw, in call order: "<name>:<content of input>".
std::vector<std::string> calls;

// The null check matters because building a std::string from a null pointer is undefined.
void record(XFilter *filter, XMessageData *msgdata) {
  const char *content = xfilter_message_data_get_content(msgdata);
  calls.push_back(std::string(filter->name) + ":" +
                  (content != nullptr ? content : "(null)"));
}

// A content filter whose output is its input's content with its name added.
int append_name(XFilter *filter, XMessageData *msgdata, XFilterResult *result) {
  record(filter, msgdata);
  // In a chain, msgdata can be the very data that result already holds, so the new text is
  // composed in full before that data is replaced.
  std::string text = std::string(xfilter_message_data_get_content(msgdata)) +
                     "+" + filter->name;
  xfilter_result_set_message_data(
      result, xfilter_message_data_new(text.c_str(), "text/plain"));
  xfilter_result_set_status(result, XF_CONVERTED);
  return XF_CONVERTED;
}

// Test filters that return a fixed status without touching the result.
template <int kStatus>
int returns(XFilter *filter, XMessageData *msgdata, XFilterResult *) {
  // The status is a template parameter, so each value yields a plain function that fits
  // XFilterFunc. As the result is left alone, the returned status and the stored one can differ,
  // which several tests rely on.
  record(filter, msgdata);
  return kStatus;
}

// A test filter that stores a verdict and a probability.
int stores_uncertain(XFilter *filter, XMessageData *msgdata,
                     XFilterResult *result) {
  record(filter, msgdata);
  xfilter_result_set_status(result, XF_UNCERTAIN);
  xfilter_result_set_probability(result, 0.25);
  return XF_UNCERTAIN;
}

// The new filter belongs to the caller until it is added to a manager.
XFilter *content(const char *name) {
  XFilter *f = xfilter_new(XF_CONTENT, name);
  xfilter_set_content_filter_func(f, append_name);
  return f;
}

XFilter *test(const char *name, XFilterFunc func) {
  XFilter *f = xfilter_new(XF_TEST, name);
  xfilter_set_test_filter_func(f, func);
  return f;
}

// XFilterConstructor takes no arguments, so each table entry needs its own function with the name
// built in. make_null plays the constructor that fails.
XFilter *make_content_a() { return content("a"); }
XFilter *make_content_b() { return content("b"); }
XFilter *make_null() { return nullptr; }
XFilter *make_test_c() { return test("c", returns<XF_CLEAN>); }

// Lists the chain in order and also checks that every linked filter points back at this manager.
std::vector<std::string> chain_names(const XFilterManager *mgr) {
  std::vector<std::string> names;
  for (XFilter *f = mgr->first; f != nullptr; f = f->next) {
    names.push_back(f->name);
    EXPECT_EQ(f->manager, mgr);
  }
  return names;
}

class FilterManagerTest : public testing::Test {
 protected:
  void SetUp() override { calls.clear(); }
  // Runs even when an assertion leaves the test early, so debug mode cannot leak into the next
  // test.
  void TearDown() override { xfilter_set_debug_mode(0); }

  XFilterManagerPtr mgr_{xfilter_manager_new()};
  // The input type differs from the text/plain that append_name produces, so debug lines show when
  // the data changes hands.
  XMessageDataPtr input_{xfilter_message_data_new("in", "message/rfc822")};
};

TEST_F(FilterManagerTest, EmptyChainGivesFreshResultAndOneDebugLine) {
  xfilter_set_debug_mode(1);
  StreamCapture err(stderr);
  XFilterResultPtr result(xfilter_manager_run(mgr_.get(), input_.get()));
  EXPECT_EQ(err.text(),
            "filter-manager: xfilter_manager_run: run filter chain\n");
  // With no filter to store anything, these are the values a new result starts with.
  EXPECT_EQ(xfilter_result_get_status(result.get()), XF_NO_VERDICT);
  EXPECT_EQ(xfilter_result_get_probability(result.get()), 0.5);
  EXPECT_EQ(xfilter_result_get_message_data(result.get()), nullptr);
}

TEST_F(FilterManagerTest, EveryFilterSeesTheLatestContentFilterOutput) {
  xfilter_manager_filter_add(mgr_.get(), content("a"));
  xfilter_manager_filter_add(mgr_.get(), test("t", returns<XF_CLEAN>));
  xfilter_manager_filter_add(mgr_.get(), content("b"));
  xfilter_manager_filter_add(mgr_.get(), test("u", stores_uncertain));
  xfilter_manager_filter_add(mgr_.get(), test("v", returns<XF_CLEAN>));

  XFilterResultPtr result(xfilter_manager_run(mgr_.get(), input_.get()));
  // Content filter a turns "in" into "in+a", which both t and b receive; b turns it into "in+a+b"
  // for u and v. Test filters change nothing for those behind them.
  EXPECT_EQ(calls, (std::vector<std::string>{"a:in", "t:in+a", "b:in+a",
                                             "u:in+a+b", "v:in+a+b"}));
  // The last test filter returned XF_CLEAN without touching the result.
  EXPECT_EQ(xfilter_result_get_status(result.get()), XF_UNCERTAIN);
  EXPECT_EQ(xfilter_result_get_probability(result.get()), 0.25);
  EXPECT_STREQ(xfilter_message_data_get_content(
                   xfilter_result_get_message_data(result.get())),
               "in+a+b");
  // The caller's data is untouched and still the caller's to free.
  EXPECT_STREQ(xfilter_message_data_get_content(input_.get()), "in");
}

// Each case puts the filter under test between a content filter and a last test filter, which runs
// only if the chain goes on. The value 99 shows that an unknown status does not stop the run.
TEST_F(FilterManagerTest, ChainEndsOnJunkAndOnBothErrorsOnly) {
  static const struct {
    XFilterFunc func;
    bool ends;
    const char *last_debug_line;
  } cases[] = {
      {returns<XF_JUNK>, true, "filter returned XF_JUNK, end filter chain\n"},
      {returns<XF_TYPE_ERROR>, true,
       "filter returned error, end filter chain\n"},
      {returns<XF_ERROR>, true, "filter returned error, end filter chain\n"},
      {returns<XF_CLEAN>, false, nullptr},
      {returns<XF_UNCERTAIN>, false, nullptr},
      {returns<XF_CONVERTED>, false, nullptr},
      {returns<XF_NO_VERDICT>, false, nullptr},
      {returns<99>, false, nullptr},
  };
  for (const auto &c : cases) {
    calls.clear();
    XFilterManagerPtr mgr(xfilter_manager_new());
    xfilter_manager_filter_add(mgr.get(), content("a"));
    xfilter_manager_filter_add(mgr.get(), test("x", c.func));
    xfilter_manager_filter_add(mgr.get(), test("after", returns<XF_CLEAN>));
    // Calls the case's function directly so that a failure message shows its status number. That
    // call is logged too, hence the second clear before the real run.
    SCOPED_TRACE(c.func(mgr->first->next, input_.get(), nullptr));
    calls.clear();

    xfilter_set_debug_mode(1);
    StreamCapture err(stderr);
    XFilterResultPtr result(xfilter_manager_run(mgr.get(), input_.get()));
    std::string debug = err.text();
    xfilter_set_debug_mode(0);

    ASSERT_NE(result, nullptr);
    // Two calls mean that a and x ran and the chain ended; three mean that the last filter ran as
    // well.
    EXPECT_EQ(calls.size(), c.ends ? 2u : 3u);
    // The result still holds what the last content filter produced.
    EXPECT_STREQ(xfilter_message_data_get_content(
                     xfilter_result_get_message_data(result.get())),
                 "in+a");
    if (c.ends) {
      // Only the end of the output is compared: the closing message must be the last thing
      // printed, after the status line of the filter that ended the chain.
      std::string tail = c.last_debug_line;
      ASSERT_GE(debug.size(), tail.size());
      EXPECT_EQ(debug.substr(debug.size() - tail.size()), tail);
    }
  }
}

// The statuses print as numbers: 3 is XF_CONVERTED from a and 1 is XF_JUNK from t. For a, the type
// changes between its two lines, because the second is printed after data has moved to the new
// output.
TEST_F(FilterManagerTest, DebugLinesNameEachFilterItsTypeAndDataTypes) {
  xfilter_manager_filter_add(mgr_.get(), content("a"));
  xfilter_manager_filter_add(mgr_.get(), test("t", returns<XF_JUNK>));
  xfilter_set_debug_mode(1);
  StreamCapture err(stderr);
  XFilterResultPtr result(xfilter_manager_run(mgr_.get(), input_.get()));
  EXPECT_EQ(err.text(),
            "filter-manager: xfilter_manager_run: run filter chain\n"
            "exec filter: a [content filter] in data type: message/rfc822\n"
            "exec filter: a: status 3: out data type: text/plain\n"
            "exec filter: t [test filter] in data type: text/plain\n"
            "exec filter: t: status 1: out data type: text/plain\n"
            "filter returned XF_JUNK, end filter chain\n");
}

// xfilter_exec() fails on a filter with no function set, so the second filter is never called. The
// error is only returned, not stored, and the result keeps XF_NO_VERDICT.
TEST_F(FilterManagerTest, FilterWithoutFunctionEndsTheChainWithError) {
  xfilter_manager_filter_add(mgr_.get(), xfilter_new(XF_CONTENT, "bare"));
  xfilter_manager_filter_add(mgr_.get(), make_test_c());
  XFilterResultPtr result(xfilter_manager_run(mgr_.get(), input_.get()));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(xfilter_result_get_status(result.get()), XF_NO_VERDICT);
}

// The three warnings come from the type lookup before the filter, xfilter_exec() itself and the
// type lookup after it. The lookups happen although debug mode is off, because they are arguments
// of the debug print calls; moving them behind a debug check would change this list.
TEST_F(FilterManagerTest, RunOnNullDataReportsItAndEndsWithError) {
  xfilter_manager_filter_add(mgr_.get(), make_test_c());
  LogCapture log;
  XFilterResultPtr result(xfilter_manager_run(mgr_.get(), nullptr));
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "xfilter_message_data_get_mime_type: assertion 'msgdata != "
                "NULL' failed",
                "xfilter_exec: assertion 'msgdata != NULL' failed",
                "xfilter_message_data_get_mime_type: assertion 'msgdata != "
                "NULL' failed",
            }));
}

TEST_F(FilterManagerTest, RemoveUnlinksWithoutFreeing) {
  XFilter *a = content("a");
  XFilter *b = content("b");
  XFilter *c = make_test_c();
  for (XFilter *f : {a, b, c}) xfilter_manager_filter_add(mgr_.get(), f);

  // Removes the head, so the chain must now start at b, and a must lose both its link and its
  // manager.
  xfilter_manager_filter_remove(mgr_.get(), a);
  EXPECT_EQ(chain_names(mgr_.get()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(a->manager, nullptr);

  xfilter_manager_filter_remove(mgr_.get(), a);  // no longer in the chain
  // Never added to the manager, so it stays owned by this pointer; trying to remove it must leave
  // the chain unchanged.
  XFilterPtr stranger(content("s"));
  xfilter_manager_filter_remove(mgr_.get(), stranger.get());
  EXPECT_EQ(chain_names(mgr_.get()), (std::vector<std::string>{"b", "c"}));

  xfilter_manager_filter_remove(mgr_.get(), c);  // the last one
  EXPECT_EQ(chain_names(mgr_.get()), (std::vector<std::string>{"b"}));
  // Adding after the tail was removed shows that the chain still ends properly at b. It also
  // returns a to the manager, which will free it.
  xfilter_manager_filter_add(mgr_.get(), a);
  EXPECT_EQ(chain_names(mgr_.get()), (std::vector<std::string>{"b", "a"}));
  // Removal gave c back to the test, so the manager will not free it.
  xfilter_free(c);
}

TEST_F(FilterManagerTest, AddFiltersStopsAtTheFirstFailingConstructor) {
  // The entry after make_null must not be added, while the two before it stay in the chain and are
  // freed with the manager.
  const XFilterConstructor table[] = {make_content_a, make_content_b, make_null,
                                      make_test_c, nullptr};
  EXPECT_EQ(xfilter_manager_add_filters(mgr_.get(), table), -1);
  EXPECT_EQ(chain_names(mgr_.get()), (std::vector<std::string>{"a", "b"}));

  XFilterManagerPtr full(xfilter_manager_new());
  const XFilterConstructor good[] = {make_content_a, make_test_c, nullptr};
  EXPECT_EQ(xfilter_manager_add_filters(full.get(), good), 0);
  EXPECT_EQ(chain_names(full.get()), (std::vector<std::string>{"a", "c"}));
}

TEST_F(FilterManagerTest, ManagerCanRunTwice) {
  xfilter_manager_filter_add(mgr_.get(), make_content_a());
  XFilterResultPtr first(xfilter_manager_run(mgr_.get(), input_.get()));
  XFilterResultPtr second(xfilter_manager_run(mgr_.get(), input_.get()));
  // The second run starts again from the caller's data: a sees "in", not the "in+a" left by the
  // first run. Both calls are listed because nothing clears the log in between.
  EXPECT_EQ(calls, (std::vector<std::string>{"a:in", "a:in"}));
}

// The failed calls must not take ownership, so filter is still freed by its own pointer. The run
// with two null arguments reports only mgr, as it returns before looking at the data, and freeing
// a null manager logs nothing.
TEST(FilterManagerPreconditionTest, NullArgumentsAreReportedAndIgnored) {
  LogCapture log;
  XFilterManagerPtr mgr(xfilter_manager_new());
  XFilterPtr filter(xfilter_new(XF_TEST, "t"));
  xfilter_manager_filter_add(nullptr, filter.get());
  xfilter_manager_filter_add(mgr.get(), nullptr);
  xfilter_manager_filter_remove(nullptr, filter.get());
  xfilter_manager_filter_remove(mgr.get(), nullptr);
  EXPECT_EQ(xfilter_manager_run(nullptr, nullptr), nullptr);
  xfilter_manager_done(nullptr);
  xfilter_manager_free(nullptr);
  EXPECT_EQ(mgr->first, nullptr);
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "xfilter_manager_filter_add: assertion 'mgr != NULL' failed",
          "xfilter_manager_filter_add: assertion 'filter != NULL' failed",
          "xfilter_manager_filter_remove: assertion 'mgr != NULL' failed",
          "xfilter_manager_filter_remove: assertion 'filter != NULL' failed",
          "xfilter_manager_run: assertion 'mgr != NULL' failed",
          "xfilter_manager_done: assertion 'mgr != NULL' failed",
      }));
}

}  // namespace
