#include "filter/bayes-learn-filter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "filter/testutil.h"
#include "kvs/kvs.h"

namespace {

// Every count record of a store, sorted by key.
std::map<std::string, int> records(XFilterKVS *kvs) {
  std::map<std::string, int> all;
  xfilter_kvs_foreach(
      kvs,
      [](XFilterKVS *k, const char *key, const void *, int, void *data) {
        (*static_cast<std::map<std::string, int> *>(data))[key] =
            xfilter_kvs_fetch_int(k, key);
        return 0;
      },
      &all);
  return all;
}

class LearnTest : public BayesDbFixture {
 protected:
  int run(XFilter *(*make)(void), XMessageData *msgdata) {
    XFilterPtr filter(make());
    XFilterResultPtr result(xfilter_result_new());
    int status = xfilter_exec(filter.get(), msgdata, result.get());
    EXPECT_EQ(xfilter_result_get_status(result.get()), status);
    EXPECT_EQ(xfilter_result_get_message_data(result.get()), nullptr);
    return status;
  }
  XFilterBayesLearnStatus counters() {
    XFilterBayesLearnStatus s;
    xfilter_bayes_get_learn_status(&s);
    return s;
  }
};

TEST(CollectTokensTest, SplitsOnSpacesOnlyAndPrefixesHeaderTokens) {
  XMessageDataPtr m(xfilter_message_data_new("  a a\tb  a ", "text/plain"));
  xfilter_message_data_set_attribute(m.get(), XMD_FROM, "ann a", 0);
  xfilter_message_data_set_attribute(m.get(), XMD_TO, "bob", 0);
  xfilter_message_data_set_attribute(m.get(), XMD_CC, " ", 0);
  xfilter_message_data_set_attribute(m.get(), XMD_SUBJECT, "a", 0);
  XFilterBayesTokens t = xfilter_bayes_collect_tokens(m.get());
  std::map<std::string, int> sorted(t.begin(), t.end());
  EXPECT_EQ(sorted,
            (std::map<std::string, int>{{"a", 2},
                                        {"a\tb", 1},
                                        {"From*ann", 1},
                                        {"From*a", 1},
                                        {"To*bob", 1},
                                        {"Subject*a", 1}}));
  XMessageDataPtr empty(xfilter_message_data_new(nullptr, "text/plain"));
  EXPECT_TRUE(xfilter_bayes_collect_tokens(empty.get()).empty());
}

TEST_F(LearnTest, LearningCountsEveryOccurrenceAndUnlearningRestores) {
  XMessageDataPtr base = tokens("x y", nullptr);
  ASSERT_EQ(run(xfilter_bayes_learn_junk_filter_new, base.get()),
            XF_NO_VERDICT);
  XMessageDataPtr m = tokens("a a b", "a");
  ASSERT_EQ(run(xfilter_bayes_learn_junk_filter_new, m.get()), XF_NO_VERDICT);
  EXPECT_EQ(records(junk()), (std::map<std::string, int>{{"a", 2},
                                                         {"b", 1},
                                                         {"Subject*a", 1},
                                                         {"x", 1},
                                                         {"y", 1}}));
  EXPECT_EQ(counters().junk_words, 6);
  EXPECT_EQ(counters().junk_learned_num, 2);
  EXPECT_TRUE(records(clean()).empty());
  EXPECT_EQ(read_file(file("status.dat")),
            "version=1\njunk_words_sum=6\njunk_learn_count=2\n"
            "clean_words_sum=0\nclean_learn_count=0\n");

  ASSERT_EQ(run(xfilter_bayes_unlearn_junk_filter_new, m.get()),
            XF_NO_VERDICT);
  EXPECT_EQ(records(junk()), (std::map<std::string, int>{{"x", 1}, {"y", 1}}));
  EXPECT_EQ(counters().junk_words, 2);
  EXPECT_EQ(counters().junk_learned_num, 1);
  EXPECT_EQ(read_file(file("status.dat")),
            "version=1\njunk_words_sum=2\njunk_learn_count=1\n"
            "clean_words_sum=0\nclean_learn_count=0\n");
}

TEST_F(LearnTest, UnlearningRecomputesTheSumFromTheDatabase) {
  // The counter may disagree with the database; unlearning trusts the data.
  xfilter_kvs_set_int(clean(), "kept", 7);
  bayes_state().clean_words_sum = 1000;
  bayes_state().clean_learn_count = 0;
  XMessageDataPtr m = tokens("gone kept");
  ASSERT_EQ(run(xfilter_bayes_unlearn_clean_filter_new, m.get()),
            XF_NO_VERDICT);
  EXPECT_EQ(records(clean()), (std::map<std::string, int>{{"kept", 6}}));
  EXPECT_EQ(counters().nojunk_words, 6);
  EXPECT_EQ(counters().nojunk_learned_num, 0) << "never below 0";
}

TEST_F(LearnTest, MessageWithoutTokensStillCounts) {
  XMessageDataPtr m = tokens("   ");
  ASSERT_EQ(run(xfilter_bayes_learn_clean_filter_new, m.get()), XF_NO_VERDICT);
  EXPECT_EQ(counters().nojunk_learned_num, 1);
  EXPECT_EQ(counters().nojunk_words, 0);
  EXPECT_TRUE(records(clean()).empty());
}

TEST_F(LearnTest, TextTypeInAnyCaseIsLearnedOtherTypesChangeNothing) {
  XMessageDataPtr upper = tokens("w", nullptr, "TEXT/PLAIN");
  EXPECT_EQ(run(xfilter_bayes_learn_clean_filter_new, upper.get()),
            XF_NO_VERDICT);
  EXPECT_EQ(records(clean()), (std::map<std::string, int>{{"w", 1}}));

  std::string before = read_file(file("status.dat"));
  XMessageDataPtr binary = tokens("w", nullptr, "application/octet-stream");
  for (auto make : {xfilter_bayes_learn_junk_filter_new,
                    xfilter_bayes_learn_clean_filter_new,
                    xfilter_bayes_unlearn_junk_filter_new,
                    xfilter_bayes_unlearn_clean_filter_new}) {
    EXPECT_EQ(run(make, binary.get()), XF_TYPE_ERROR);
  }
  EXPECT_EQ(records(clean()), (std::map<std::string, int>{{"w", 1}}));
  EXPECT_EQ(read_file(file("status.dat")), before);
  EXPECT_EQ(counters().nojunk_learned_num, 1);
}

TEST_F(LearnTest, ClosedDatabasesAndNullResultAreErrors) {
  xfilter_bayes_db_done();
  LogCapture log;
  XMessageDataPtr m = tokens("w");
  EXPECT_EQ(run(xfilter_bayes_learn_junk_filter_new, m.get()), XF_ERROR);
  EXPECT_EQ(xfilter_bayes_learn(nullptr, m.get(), nullptr, true, true),
            XF_ERROR);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "xfilter_bayes_learn: Cannot open database",
                "xfilter_bayes_learn: assertion 'result != NULL' failed"}));
  EXPECT_EQ(log.entries()[0].level, G_LOG_LEVEL_WARNING);
}

TEST_F(LearnTest, FailedUpdateIsReportedAndTheRestIsLearned) {
  ASSERT_EQ(xfilter_kvs_insert(junk(), "odd", "abc", 3), 0);  // not a count
  LogCapture log;
  XMessageDataPtr m = tokens("odd odd fine");
  EXPECT_EQ(run(xfilter_bayes_learn_junk_filter_new, m.get()), XF_NO_VERDICT);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"database update error"}));
  EXPECT_EQ(xfilter_kvs_fetch_int(junk(), "fine"), 1);
  EXPECT_EQ(counters().junk_words, 3) << "the failed token still counts";
}

TEST_F(LearnTest, ConstructorsNameTheFiltersAndDebugTellsTheDirection) {
  static const struct {
    XFilter *(*make)(void);
    const char *name;
    const char *debug;
  } cases[] = {
      {xfilter_bayes_learn_junk_filter_new, "bayes-learn-junk",
       "learning junk message\n"},
      {xfilter_bayes_learn_clean_filter_new, "bayes-learn-clean",
       "learning clean message\n"},
      {xfilter_bayes_unlearn_junk_filter_new, "bayes-unlearn-junk",
       "unlearning junk message\n"},
      {xfilter_bayes_unlearn_clean_filter_new, "bayes-unlearn-clean",
       "unlearning clean message\n"},
  };
  for (const auto &c : cases) {
    XFilterPtr filter(c.make());
    EXPECT_STREQ(xfilter_get_name(filter.get()), c.name);
    EXPECT_EQ(xfilter_get_type(filter.get()), XF_CONTENT);
    XMessageDataPtr m = tokens("");
    xfilter_set_debug_mode(1);
    StreamCapture err(stderr);
    run(c.make, m.get());
    std::string debug = err.text();
    xfilter_set_debug_mode(0);
    EXPECT_EQ(debug.substr(0, strlen(c.debug)), c.debug);
  }
}

TEST_F(LearnTest, MillionTokenMessageIsLearned) {
  std::string text = million_tokens();
  XMessageDataPtr m = tokens(text.c_str());
  ASSERT_EQ(run(xfilter_bayes_learn_junk_filter_new, m.get()), XF_NO_VERDICT);
  EXPECT_EQ(counters().junk_words, 1000000);
  EXPECT_EQ(xfilter_kvs_get_record_size(junk()), 20000);
  EXPECT_EQ(xfilter_kvs_fetch_int(junk(), "t19999"), 50);
}

}  // namespace
