// filter: one message from standard input to standard output with its
// verdict in an X-Brenvok field.
#include <sysexits.h>

#include <cstdio>

#include "mailtool/commands.h"

int run_filter(Invocation &inv) {
  std::vector<std::string> operands;
  int status = inv.parse(nullptr, &operands);
  if (status != 0) return status;
  fprintf(stderr, "brenvok-mail filter: not built yet\n");
  return EX_SOFTWARE;
}
