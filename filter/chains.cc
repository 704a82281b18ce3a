/*
 * Keeps one ordered constructor table per ChainKind and builds two variants of the classifying
 * chain that end in a different scorer. Every table starts with the content filter and later runs
 * the word splitter and then the n-gram filter, so the tables yield comparable tokens. The two add
 * functions walk the classifying table itself, so a change to it reaches the Fisher and logistic
 * chains too.
 */
#include "filter/chains.h"

#include "filter/bayes-learn-filter.h"
#include "filter/bayes-test-filter.h"
#include "filter/content-filter.h"
#include "filter/fisher-test-filter.h"
#include "filter/list-filters.h"
#include "filter/logistic-model.h"
#include "filter/ngram-filter.h"
#include "filter/wordsep-filter.h"
#include "util/precondition.h"

namespace {

// The list filters stand between the content filter and the word splitter. The content filter
// looks past them to see whether the splitter comes next, and then streams its text; any other
// filter put in between makes it hold the whole text.
const XFilterConstructor kClassifyChain[] = {
    xfilter_content_filter_new,
    xfilter_blacklist_filter_new,
    xfilter_whitelist_filter_new,
    xfilter_wordsep_filter_new,
    xfilter_ngram_filter_new,
    xfilter_bayes_test_filter_new,
    nullptr,
};

const XFilterConstructor kLearnJunkChain[] = {
    xfilter_content_filter_new,
    xfilter_wordsep_filter_new,
    xfilter_ngram_filter_new,
    xfilter_bayes_learn_junk_filter_new,
    nullptr,
};

const XFilterConstructor kLearnCleanChain[] = {
    xfilter_content_filter_new,
    xfilter_wordsep_filter_new,
    xfilter_ngram_filter_new,
    xfilter_bayes_learn_clean_filter_new,
    nullptr,
};

const XFilterConstructor kUnlearnJunkChain[] = {
    xfilter_content_filter_new,
    xfilter_wordsep_filter_new,
    xfilter_ngram_filter_new,
    xfilter_bayes_unlearn_junk_filter_new,
    nullptr,
};

const XFilterConstructor kUnlearnCleanChain[] = {
    xfilter_content_filter_new,
    xfilter_wordsep_filter_new,
    xfilter_ngram_filter_new,
    xfilter_bayes_unlearn_clean_filter_new,
    nullptr,
};

// A filter added to the learning tables before their last entry must be added here too, at the
// same place.
const XFilterConstructor kTokensChain[] = {
    xfilter_content_filter_new,
    xfilter_wordsep_filter_new,
    xfilter_ngram_filter_new,
    nullptr,
};

}  // namespace

const XFilterConstructor *xfilter_chain_table(ChainKind kind) {
  switch (kind) {
    case ChainKind::kClassify:
      return kClassifyChain;
    case ChainKind::kLearnJunk:
      return kLearnJunkChain;
    case ChainKind::kLearnClean:
      return kLearnCleanChain;
    case ChainKind::kUnlearnJunk:
      return kUnlearnJunkChain;
    case ChainKind::kUnlearnClean:
      return kUnlearnCleanChain;
    case ChainKind::kTokens:
      return kTokensChain;
  }
  // Reached only by a value that is none of the enumerators, as each of them has its case above.
  return nullptr;
}

int fisher_classify_chain_add(XFilterManager *mgr, const FisherParams &params) {
  if (!precondition(mgr != nullptr, "fisher_classify_chain_add", "mgr != NULL"))
    return -1;
  for (const XFilterConstructor *ctor = kClassifyChain; *ctor != nullptr;
       ctor++) {
    // The entry to replace is found by comparing constructor addresses, not by position: of the
    // six entries the first five are called as they stand and the sixth gives way to the Fisher
    // filter.
    XFilter *filter = *ctor == xfilter_bayes_test_filter_new
                          ? fisher_test_filter_new(params)
                          : (*ctor)();
    if (filter == nullptr) return -1;
    xfilter_manager_filter_add(mgr, filter);
  }
  return 0;
}

int logistic_classify_chain_add(XFilterManager *mgr,
                                const LogisticParams &params,
                                std::string_view raw) {
  if (!precondition(mgr != nullptr, "logistic_classify_chain_add",
                    "mgr != NULL"))
    return -1;
  for (const XFilterConstructor *ctor = kClassifyChain; *ctor != nullptr;
       ctor++) {
    XFilter *filter = *ctor == xfilter_bayes_test_filter_new
                          ? logistic_test_filter_new(params, raw)
                          : (*ctor)();
    if (filter == nullptr) return -1;
    xfilter_manager_filter_add(mgr, filter);
  }
  return 0;
}
