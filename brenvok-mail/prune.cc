// prune: rare tokens (and tokens of unusual length) deleted, then both
// databases compacted.
#include <glib.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "brenvok-mail/care.h"
#include "brenvok-mail/commands.h"
#include "store/care.h"
#include "util/fd-io.h"
#include "util/termination.h"

int run_prune(Invocation &inv) {
  // These defaults match no token, so an option left out deletes nothing: no count is at most -1,
  // and no length is below 0 or above INT_MAX.
  gint max_count = -1, min_length = 0, max_length = INT_MAX, buckets = 0;
  const GOptionEntry entries[] = {
      {"max-count", 0, 0, G_OPTION_ARG_INT, &max_count,
       "Delete tokens whose junk plus clean count is at most N (1: tokens "
       "seen once)",
       "N"},
      {"min-length", 0, 0, G_OPTION_ARG_INT, &min_length,
       "Delete tokens shorter than N bytes", "N"},
      {"max-length", 0, 0, G_OPTION_ARG_INT, &max_length,
       "Delete tokens longer than N bytes", "N"},
      {"buckets", 0, 0, G_OPTION_ARG_INT, &buckets,
       "Give each database N buckets afterwards (default: twice its records)",
       "N"},
      kOptionEnd,
  };
  int status = parse_without_operands(inv, entries);
  if (status != 0) return status;
  // At least one limit must differ from its default. --buckets alone is refused, and so is
  // --min-length=0, which looks the same as no option; --max-count=0 passes, since only a negative
  // count means not given.
  if (max_count < 0 && min_length == 0 && max_length == INT_MAX)
    return inv.usage_error(
        "give --max-count=N, --min-length=N or --max-length=N");
  if (min_length < 0 || max_length < 0 || buckets < 0)
    return inv.usage_error("lengths and buckets must not be negative");
  PruneOptions options;
  options.max_count = max_count;
  options.min_length = min_length;
  options.max_length = max_length;
  options.buckets = buckets;
  // Comes after the option checks, so a usage error returns without it, and before store_prune(),
  // which does the deleting.
  termination_signals_install();
  return care_finish(inv,
                     store_prune(care_files(inv), options, care_timeout(inv)));
}
