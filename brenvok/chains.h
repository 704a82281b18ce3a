// The filter chain of each mode, as NULL-terminated constructor tables.
#ifndef BRENVOK_BRENVOK_CHAINS_H_
#define BRENVOK_BRENVOK_CHAINS_H_

#include "brenvok/options.h"
#include "filter/filter-manager.h"

// Returns the constructor table of a classify or learn mode (static storage);
// NULL for the status report, which runs no chain.
const XFilterConstructor *chain_for_mode(Mode mode);

#endif  // BRENVOK_BRENVOK_CHAINS_H_
