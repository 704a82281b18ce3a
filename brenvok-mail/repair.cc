// repair: broken databases mended, keeping a copy of each, until check
// finds nothing; with --fix-status also the word totals in status.dat, or
// status.dat made anew when it cannot be read.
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

int run_repair(Invocation &inv) {
  gboolean fix_status = FALSE;
  const GOptionEntry entries[] = {
      {"fix-status", 0, 0, G_OPTION_ARG_NONE, &fix_status,
       "Also drop records that are not counts and set the word totals in "
       "status.dat to the sums of the databases; rebuild a status.dat that "
       "cannot be read",
       nullptr},
      kOptionEnd,
  };
  int status = parse_without_operands(inv, entries);
  if (status != 0) return status;
  termination_signals_install();
  return care_finish(
      inv, store_repair(care_files(inv), fix_status, care_timeout(inv)));
}
