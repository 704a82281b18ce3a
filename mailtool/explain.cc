// explain: the verdict of every message and the tokens that decided it.
#include <sysexits.h>

#include <cstdio>

#include "mailtool/commands.h"

int run_explain(Invocation &inv) {
  std::vector<std::string> operands;
  int status = inv.parse(nullptr, &operands);
  if (status != 0) return status;
  fprintf(stderr, "brenvok-mail explain: not built yet\n");
  return EX_SOFTWARE;
}
