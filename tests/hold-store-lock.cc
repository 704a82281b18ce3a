// hold-store-lock DATA_DIR: opens junk.db and clean.db of DATA_DIR as a
// writer, as a learning run does, prints "held" once both locks are taken,
// and keeps them until SIGTERM or SIGINT, then closes both databases. The
// end-to-end tests use it to stand for a long learning run.
#include <depot.h>
#include <signal.h>
#include <stdio.h>

#include <string>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hold-store-lock DATA_DIR\n");
    return 64;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  std::string dir = argv[1];
  DEPOT *junk = dpopen((dir + "/junk.db").c_str(), DP_OWRITER | DP_OCREAT, -1);
  DEPOT *clean =
      dpopen((dir + "/clean.db").c_str(), DP_OWRITER | DP_OCREAT, -1);
  if (junk == nullptr || clean == nullptr) {
    fprintf(stderr, "hold-store-lock: %s: %s\n", dir.c_str(),
            dperrmsg(dpecode));
    return 74;
  }
  printf("held\n");
  fflush(stdout);
  int sig;
  sigwait(&stop, &sig);
  bool ok = dpclose(junk) && dpclose(clean);
  return ok ? 0 : 74;
}
