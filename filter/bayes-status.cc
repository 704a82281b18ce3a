/*
 * Reports on the token databases in a fixed order: both handles are checked before anything is
 * printed, print_token() then walks the junk store and the clean store if asked to, and the learn
 * counters come last.
 */
#include "filter/bayes-status.h"

#include <glib.h>

#include <cstdio>

#include "filter/bayes-db.h"
#include "filter/bayes-private.h"
#include "kvs/kvs.h"

namespace {

// Prints "token: count" for each record that holds a count.
int print_token(XFilterKVS *, const char *key, const void *value, int size,
                void *) {
  int count;
  if (xfilter_kvs_decode_int(value, size, &count))
    printf("%s: %d\n", key, count);
  // Zero lets the walk go on, so a record that does not decode as a count is passed over without
  // ending the list.
  return 0;
}

}  // namespace

int xfilter_bayes_print_status(int verbose) {
  const BayesState &state = bayes_state();
  if (state.junk_kvs == nullptr || state.clean_kvs == nullptr) {
    g_warning("Database not ready");
    return -1;
  }

  if (verbose) {
    printf("Junk tokens:\n");
    xfilter_kvs_foreach(state.junk_kvs, print_token, nullptr);
    printf("\nClean tokens:\n");
    xfilter_kvs_foreach(state.clean_kvs, print_token, nullptr);
  }

  XFilterBayesLearnStatus status;
  xfilter_bayes_get_learn_status(&status);
  printf("\nStatus:\n");
  printf("junk_words: %d\n", status.junk_words);
  printf("nojunk_words: %d\n", status.nojunk_words);
  printf("junk_learned_num: %d\n", status.junk_learned_num);
  printf("nojunk_learned_num: %d\n", status.nojunk_learned_num);
  return 0;
}
