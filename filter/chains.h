// The filter chain of each way of handling a message, as NULL-terminated
// constructor tables. Every program that classifies or learns runs these very
// tables, so a message gets the same tokens and probabilities whichever
// program handles it.
#ifndef BRENVOK_FILTER_CHAINS_H_
#define BRENVOK_FILTER_CHAINS_H_

#include "filter/filter-manager.h"

enum class ChainKind {
  kClassify,
  kLearnJunk,
  kLearnClean,
  kUnlearnJunk,
  kUnlearnClean,
};

// Returns the constructor table of kind (static storage).
const XFilterConstructor *xfilter_chain_table(ChainKind kind);

#endif  // BRENVOK_FILTER_CHAINS_H_
