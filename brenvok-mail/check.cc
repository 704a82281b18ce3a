// check: whether the databases, status.dat and the ledger agree.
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

int run_check(Invocation &inv) {
  // With null entries the command accepts only the global options, and an operand ends it with a
  // usage error before the store is looked at.
  int status = parse_without_operands(inv, nullptr);
  if (status != 0) return status;
  return care_finish(inv, store_check(care_files(inv), care_timeout(inv)));
}
