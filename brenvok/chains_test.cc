/*
 * Pins down which filters each mode runs, in what order and of what type, and how the two list
 * filters behave. chain_of builds a real manager from a mode's table and reads its linked list
 * back as Step values, which the first test compares with the expected chains. The second test
 * runs the list filters alone, without a manager.
 */
#include "brenvok/chains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/list-filters.h"

namespace {

// The defaulted comparison is what lets EXPECT_EQ compare whole vectors of steps.
struct Step {
  std::string name;
  int type;
  bool operator==(const Step &) const = default;
};

std::vector<Step> chain_of(Mode mode) {
  XFilterManagerPtr mgr(xfilter_manager_new());
  // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a value.
  EXPECT_EQ(xfilter_manager_add_filters(mgr.get(), chain_for_mode(mode)), 0);
  std::vector<Step> steps;
  for (XFilter *f = mgr->first; f != nullptr; f = f->next) {
    // The name is copied into a std::string, so the steps stay valid after mgr frees its filters.
    steps.push_back({f->name, f->type});
    EXPECT_NE(f->func, nullptr) << f->name;
  }
  return steps;
}

TEST(ChainsTest, EachModeRunsItsFiltersInOrder) {
  const std::vector<Step> front = {{"text-content", XF_CONTENT},
                                   {"wordsep", XF_CONTENT},
                                   {"ngram", XF_CONTENT}};
  auto learn = [&](const char *last) {
    // Each call copies front, so one learning chain's last filter does not end up in the next.
    std::vector<Step> steps = front;
    steps.push_back({last, XF_CONTENT});
    return steps;
  };
  // Classifying has the list filters between text-content and wordsep, so its chain is spelled out
  // and not built from front.
  EXPECT_EQ(chain_of(Mode::kClassify),
            (std::vector<Step>{{"text-content", XF_CONTENT},
                               {"blacklist", XF_TEST},
                               {"whitelist", XF_TEST},
                               {"wordsep", XF_CONTENT},
                               {"ngram", XF_CONTENT},
                               {"bayes-test", XF_TEST}}));
  EXPECT_EQ(chain_of(Mode::kLearnJunk), learn("bayes-learn-junk"));
  EXPECT_EQ(chain_of(Mode::kLearnClean), learn("bayes-learn-clean"));
  EXPECT_EQ(chain_of(Mode::kUnlearnJunk), learn("bayes-unlearn-junk"));
  EXPECT_EQ(chain_of(Mode::kUnlearnClean), learn("bayes-unlearn-clean"));
  // The status report has no table to build a manager from, so it is checked without chain_of.
  EXPECT_EQ(chain_for_mode(Mode::kStatusReport), nullptr);
}

TEST(ListFiltersTest, ReturnCleanAndLeaveTheResultAlone) {
  for (XFilterConstructor make :
       {xfilter_blacklist_filter_new, xfilter_whitelist_filter_new}) {
    XFilterPtr filter(make());
    EXPECT_EQ(xfilter_get_type(filter.get()), XF_TEST);
    XMessageDataPtr in(xfilter_message_data_new("x", "text/plain"));
    XFilterResultPtr result(xfilter_result_new());
    // Status and probability are set to values unlike what the filter returns, so a filter that
    // wrote its own outcome into the result would show. 0.75 is exact in binary, which makes the
    // plain comparison below sound.
    xfilter_result_set_status(result.get(), XF_UNCERTAIN);
    xfilter_result_set_probability(result.get(), 0.75);
    EXPECT_EQ(xfilter_exec(filter.get(), in.get(), result.get()), XF_CLEAN);
    EXPECT_EQ(xfilter_result_get_status(result.get()), XF_UNCERTAIN);
    EXPECT_EQ(xfilter_result_get_probability(result.get()), 0.75);
    EXPECT_EQ(xfilter_result_get_message_data(result.get()), nullptr);
    // The result is optional for these filters: a null one must still give XF_CLEAN.
    EXPECT_EQ(xfilter_exec(filter.get(), in.get(), nullptr), XF_CLEAN);
  }
  XFilterPtr black(xfilter_blacklist_filter_new());
  XFilterPtr white(xfilter_whitelist_filter_new());
  EXPECT_STREQ(xfilter_get_name(black.get()), "blacklist");
  EXPECT_STREQ(xfilter_get_name(white.get()), "whitelist");
}

}  // namespace
