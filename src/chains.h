// The filter chain of each mode, as NULL-terminated constructor tables.
#ifndef BRENVOK_SRC_CHAINS_H_
#define BRENVOK_SRC_CHAINS_H_

#include "filter/filter-manager.h"
#include "src/options.h"

// Returns the constructor table of a classify or learn mode (static storage);
// NULL for the status report, which runs no chain.
const XFilterConstructor *chain_for_mode(Mode mode);

#endif  // BRENVOK_SRC_CHAINS_H_
