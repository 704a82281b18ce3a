/*
 * Defines which filters run for each mode, and in what order, as constructor tables that end in a
 * null pointer. chain_for_mode() hands out a pointer to one of these static tables, so callers do
 * not free it.
 */
#include "src/chains.h"

#include "filter/bayes-learn-filter.h"
#include "filter/bayes-test-filter.h"
#include "filter/content-filter.h"
#include "filter/ngram-filter.h"
#include "filter/wordsep-filter.h"
#include "src/list-filters.h"

namespace {

const XFilterConstructor kClassifyChain[] = {
    xfilter_content_filter_new,   xfilter_blacklist_filter_new,
    xfilter_whitelist_filter_new, xfilter_wordsep_filter_new,
    xfilter_ngram_filter_new,     xfilter_bayes_test_filter_new,
    nullptr,
};

// The learn and unlearn tables share the content, wordsep and ngram steps with kClassifyChain, in
// the same order. A change to one table alone would make learned tokens differ from those looked
// up or removed later.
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

}  // namespace

const XFilterConstructor *chain_for_mode(Mode mode) {
  switch (mode) {
    case Mode::kClassify:
      return kClassifyChain;
    case Mode::kLearnJunk:
      return kLearnJunkChain;
    case Mode::kLearnClean:
      return kLearnCleanChain;
    case Mode::kUnlearnJunk:
      return kUnlearnJunkChain;
    case Mode::kUnlearnClean:
      return kUnlearnCleanChain;
    // Leaves the switch for the null result; callers must check for it before walking the table.
    case Mode::kStatusReport:
      break;
  }
  return nullptr;
}
