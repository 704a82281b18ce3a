// The classifier's process-wide state, shared by the token databases, the
// learning filters, the classification filter and the status report.
#ifndef BRENVOK_FILTER_BAYES_PRIVATE_H_
#define BRENVOK_FILTER_BAYES_PRIVATE_H_

#include "kvs/kvs.h"

struct BayesState {
  XFilterKVS *junk_kvs = nullptr;   // junk.db, or NULL when not open
  XFilterKVS *clean_kvs = nullptr;  // clean.db, or NULL when not open
  int junk_words_sum = 0;           // token occurrences learned as junk
  int clean_words_sum = 0;
  int junk_learn_count = 0;  // messages learned as junk
  int clean_learn_count = 0;
  char *status_path = nullptr;      // <dir>/status.dat once read (g_malloc'd)
  char *status_tmp_path = nullptr;  // status_path + ".tmp"
  // The engine keeps the counters with the stores (no status.dat): they
  // are read from it and changed by its steps.
  bool counters_in_store = false;
};

// Sets the counters from what the engine of the open stores answered
// last, when it keeps them. Returns whether it does.
bool bayes_take_store_counters(BayesState &state);

// The one state of the process; both databases are open together or not at
// all.
BayesState &bayes_state();

#endif  // BRENVOK_FILTER_BAYES_PRIVATE_H_
