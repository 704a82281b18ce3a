/*
 * Picks the shared filter chain for a run mode, with null for the mode that has none.
 */
#include "brenvok/chains.h"

#include "filter/chains.h"

const XFilterConstructor *chain_for_mode(Mode mode) {
  switch (mode) {
    case Mode::kClassify:
      return xfilter_chain_table(ChainKind::kClassify);
    case Mode::kLearnJunk:
      return xfilter_chain_table(ChainKind::kLearnJunk);
    case Mode::kLearnClean:
      return xfilter_chain_table(ChainKind::kLearnClean);
    case Mode::kUnlearnJunk:
      return xfilter_chain_table(ChainKind::kUnlearnJunk);
    case Mode::kUnlearnClean:
      return xfilter_chain_table(ChainKind::kUnlearnClean);
    // Listed by name, without a default, so the compiler can warn about a mode added later.
    case Mode::kStatusReport:
      break;
  }
  return nullptr;
}
