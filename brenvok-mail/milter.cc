#include "brenvok-mail/milter.h"

#include <sysexits.h>

#include <cstdio>

// Built without libmilter: the option is there, the milter is not.
bool milter_available() { return false; }

int run_milter(const MilterOptions &) {
  fprintf(stderr, "brenvok-mail serve: this build has no milter (libmilter)\n");
  return EX_UNAVAILABLE;
}
