// compact: both databases rebuilt without dead space and with buckets for
// their records.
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

// Rebuilds both databases through store_compact(), passing on the bucket count from --buckets (0
// when the option is absent), and returns what care_finish() makes of the outcome as the exit
// status.
int run_compact(Invocation &inv) {
  gint buckets = 0;
  const GOptionEntry entries[] = {
      {"buckets", 0, 0, G_OPTION_ARG_INT, &buckets,
       "Give each database N buckets (default: twice its records)", "N"},
      kOptionEnd,
  };
  int status = parse_without_operands(inv, entries);
  if (status != 0) return status;
  if (buckets < 0) return inv.usage_error("--buckets must not be negative");
  // Signal handling changes only after the arguments have passed, and before the rebuild starts.
  termination_signals_install();
  return care_finish(
      inv, store_compact(care_files(inv), buckets, care_timeout(inv)));
}
