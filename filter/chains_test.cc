#include "filter/chains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/testutil.h"
#include "kvs/kvs.h"
#include "util/lib-dirs.h"

namespace {

// The verdicts these tests work out by hand are for a junk cut-off of 0.99
// and a clean one of 0.45, whatever the defaults are.
FisherParams with_cutoffs_099() {
  FisherParams params;
  params.junk_cutoff = 0.99;
  params.clean_cutoff = 0.45;
  return params;
}

std::vector<std::string> names_of(const XFilterManager *mgr) {
  std::vector<std::string> names;
  for (const XFilter *f = mgr->first; f != nullptr; f = f->next)
    names.push_back(xfilter_get_name(f));
  return names;
}

// The token chain is what every learning chain runs before its learning
// filter, so a message learned through the batch path gets the tokens the
// learning chain would give it.
TEST(ChainsTest, TheTokenChainIsEachLearningChainWithoutItsLearningFilter) {
  auto names_of_kind = [](ChainKind kind) {
    XFilterManagerPtr mgr(xfilter_manager_new());
    EXPECT_EQ(xfilter_manager_add_filters(mgr.get(), xfilter_chain_table(kind)),
              0);
    return names_of(mgr.get());
  };
  std::vector<std::string> tokens = names_of_kind(ChainKind::kTokens);
  EXPECT_EQ(tokens,
            (std::vector<std::string>{"text-content", "wordsep", "ngram"}));
  for (ChainKind kind : {ChainKind::kLearnJunk, ChainKind::kLearnClean,
                         ChainKind::kUnlearnJunk, ChainKind::kUnlearnClean}) {
    std::vector<std::string> learning = names_of_kind(kind);
    ASSERT_FALSE(learning.empty());
    learning.pop_back();
    EXPECT_EQ(learning, tokens);
  }
}

TEST(ChainsTest, FisherChainIsTheClassifyingChainEndingInFisherTest) {
  XFilterManagerPtr designed(xfilter_manager_new());
  ASSERT_EQ(xfilter_manager_add_filters(
                designed.get(), xfilter_chain_table(ChainKind::kClassify)),
            0);
  XFilterManagerPtr fisher(xfilter_manager_new());
  ASSERT_EQ(fisher_classify_chain_add(fisher.get(), FisherParams{}), 0);

  std::vector<std::string> expected = names_of(designed.get());
  ASSERT_EQ(expected.back(), "bayes-test");
  expected.back() = "fisher-test";
  EXPECT_EQ(names_of(fisher.get()), expected);
  for (const XFilter *f = fisher->first; f != nullptr; f = f->next)
    EXPECT_EQ(f->manager, fisher.get());

  LogCapture log;
  EXPECT_EQ(fisher_classify_chain_add(nullptr, FisherParams{}), -1);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "fisher_classify_chain_add: assertion 'mgr != NULL' failed"}));
}

class FisherChainTest : public BayesDbFixture {
 protected:
  static void SetUpTestSuite() {
    static ScopedTempDir *settings = new ScopedTempDir;
    ASSERT_EQ(use_settings_dir(settings->path().c_str()), 0);
  }

  // Runs mgr over a message file holding text.
  XFilterResultPtr run(XFilterManager *mgr, const std::string &text) {
    std::string path = file("msg.eml");
    EXPECT_TRUE(
        g_file_set_contents(path.c_str(), text.c_str(), text.size(), nullptr));
    XMessageDataPtr msgdata(
        xfilter_message_data_read_file(path.c_str(), "message/rfc822"));
    return XFilterResultPtr(xfilter_manager_run(mgr, msgdata.get()));
  }
};

// Each chain scores with the parameters it was built with, however many
// chains with other parameters the process builds after it.
TEST_F(FisherChainTest, TwoChainsInOneProcessKeepTheirOwnParameters) {
  bayes_state().junk_words_sum = bayes_state().clean_words_sum = 1000;
  bayes_state().junk_learn_count = bayes_state().clean_learn_count = 10;
  xfilter_kvs_set_int(junk(), "cash", 30);
  FisherParams strict = with_cutoffs_099();
  strict.s = 1;
  XFilterManagerPtr first(xfilter_manager_new());
  ASSERT_EQ(fisher_classify_chain_add(first.get(), with_cutoffs_099()), 0);
  XFilterManagerPtr second(xfilter_manager_new());
  ASSERT_EQ(fisher_classify_chain_add(second.get(), strict), 0);

  const std::string message = "From: a@x.test\n\ncash\n";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    XFilterResultPtr a = run(first.get(), message);
    XFilterResultPtr b = run(second.get(), message);
    // "cash" is the only token far enough from 0.5, so I = f(cash).
    EXPECT_EQ(xfilter_result_get_status(a.get()), XF_JUNK);
    EXPECT_NEAR(xfilter_result_get_probability(a.get()),
                fisher_token_f(30, 0, 10, 10, FisherParams{}), 1e-15);
    EXPECT_EQ(xfilter_result_get_status(b.get()), XF_UNCERTAIN);
    EXPECT_NEAR(xfilter_result_get_probability(b.get()),
                fisher_token_f(30, 0, 10, 10, strict), 1e-15);
  }
}

}  // namespace
