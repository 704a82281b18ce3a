// The filter chain of each way of handling a message, as NULL-terminated
// constructor tables. Every program that classifies or learns runs these very
// tables, so a message gets the same tokens and probabilities whichever
// program handles it. The Fisher scorer's classifying chain is no table, as
// its last filter carries parameters: it is added to a manager instead.
#ifndef BRENVOK_FILTER_CHAINS_H_
#define BRENVOK_FILTER_CHAINS_H_

#include <string_view>

#include "filter/filter-manager.h"
#include "filter/fisher-test-filter.h"
#include "filter/logistic-model.h"

enum class ChainKind {
  kClassify,
  kLearnJunk,
  kLearnClean,
  kUnlearnJunk,
  kUnlearnClean,
  // The learning chains without their learning filter: a message's token
  // text, for a program that learns it through the batch path itself.
  kTokens,
};

// Returns the constructor table of kind (static storage).
const XFilterConstructor *xfilter_chain_table(ChainKind kind);

// Appends the classifying chain to mgr with its last filter, "bayes-test",
// replaced by a "fisher-test" filter scoring with a copy of params: every
// filter before it is the very one the designed chain runs. Returns 0, or -1
// as xfilter_manager_add_filters() does (the filters added before stay).
// REQUIRES: fisher_params_check(params) == NULL.
int fisher_classify_chain_add(XFilterManager *mgr, const FisherParams &params);
// The same ending in a "logistic-test" filter that scores with params and
// the 4-grams of raw, the message the chain is run over.
int logistic_classify_chain_add(XFilterManager *mgr,
                                const LogisticParams &params,
                                std::string_view raw);

#endif  // BRENVOK_FILTER_CHAINS_H_
