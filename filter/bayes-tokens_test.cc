#include "filter/bayes-tokens.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(CollectTokensTest, SplitsOnSpacesOnlyAndPrefixesHeaderTokens) {
  XMessageDataPtr m(xfilter_message_data_new("  a a\tb  a ", "text/plain"));
  xfilter_message_data_set_attribute(m.get(), XMD_FROM, "ann a", 0);
  xfilter_message_data_set_attribute(m.get(), XMD_TO, "bob", 0);
  xfilter_message_data_set_attribute(m.get(), XMD_CC, " ", 0);
  xfilter_message_data_set_attribute(m.get(), XMD_SUBJECT, "a", 0);
  XFilterBayesTokens t = xfilter_bayes_collect_tokens(m.get());
  std::map<std::string, int> sorted(t.begin(), t.end());
  EXPECT_EQ(sorted, (std::map<std::string, int>{{"a", 2},
                                                {"a\tb", 1},
                                                {"From*ann", 1},
                                                {"From*a", 1},
                                                {"To*bob", 1},
                                                {"Subject*a", 1}}));
  XMessageDataPtr empty(xfilter_message_data_new(nullptr, "text/plain"));
  EXPECT_TRUE(xfilter_bayes_collect_tokens(empty.get()).empty());
}

}  // namespace
