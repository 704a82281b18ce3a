/*
 * Runs the status report with standard output captured and compares the text and return code on
 * fresh, filled and closed databases.
 */
#include "filter/bayes-status.h"

#include <gtest/gtest.h>

#include <string>

#include "filter/bayes-learn-filter.h"
#include "filter/testutil.h"
#include "kvs/kvs.h"

namespace {

class StatusReportTest : public BayesDbFixture {
 protected:
  std::string report(int verbose, int *ret) {
    StreamCapture out(stdout);
    *ret = xfilter_bayes_print_status(verbose);
    return out.text();
  }
};

TEST_F(StatusReportTest, FreshDatabases) {
  int ret;
  EXPECT_EQ(report(0, &ret),
            "\nStatus:\njunk_words: 0\nnojunk_words: 0\njunk_learned_num: 0\n"
            "nojunk_learned_num: 0\n");
  EXPECT_EQ(ret, 0);
  // With empty stores the headings still appear; the blank line after each is the newline that
  // starts the next heading.
  EXPECT_EQ(report(1, &ret),
            "Junk tokens:\n\nClean tokens:\n\nStatus:\njunk_words: 0\n"
            "nojunk_words: 0\njunk_learned_num: 0\nnojunk_learned_num: 0\n");
  EXPECT_EQ(ret, 0);
}

TEST_F(StatusReportTest, AfterLearningListsCountsAndSkipsOtherRecords) {
  XMessageDataPtr m = tokens("a a b");
  XFilterPtr filter(xfilter_bayes_learn_junk_filter_new());
  XFilterResultPtr result(xfilter_result_new());
  ASSERT_EQ(xfilter_exec(filter.get(), m.get(), result.get()), XF_NO_VERDICT);
  // Three bytes that are no count: the exact match on the clean section below fails if this record
  // is listed.
  xfilter_kvs_insert(clean(), "odd", "xyz", 3);
  // Written straight to the store, past the learning filter, so c is listed with 9 while
  // nojunk_words stays 0.
  xfilter_kvs_set_int(clean(), "c", 9);

  int ret;
  std::string text = report(1, &ret);
  EXPECT_EQ(ret, 0);
  // Junk records come in the engine's order.
  std::string head = "Junk tokens:\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // The search text starts with the newline printed before the clean heading, so the last junk
  // record keeps its own.
  std::string junk =
      text.substr(head.size(), text.find("\nClean tokens:") - head.size());
  EXPECT_TRUE(junk == "a: 2\nb: 1\n" || junk == "b: 1\na: 2\n") << junk;
  EXPECT_NE(text.find("\nClean tokens:\nc: 9\n\nStatus:\n"), std::string::npos)
      << text;
  // "a a b" adds 3 to junk_words, as repeats count, but only 1 to junk_learned_num.
  EXPECT_NE(text.find("junk_words: 3\nnojunk_words: 0\njunk_learned_num: 1\n"
                      "nojunk_learned_num: 0\n"),
            std::string::npos);
}

TEST_F(StatusReportTest, ClosedDatabasesPrintNothing) {
  xfilter_bayes_db_done();
  LogCapture log;
  int ret;
  // Verbose, to show that even the headings are held back.
  EXPECT_EQ(report(1, &ret), "");
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Database not ready"}));
}

}  // namespace
