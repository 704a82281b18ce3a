/*
 * Turns three termination signals into a flag that the program polls, then ends the process by the
 * noted signal.
 */
#include "util/termination.h"

#include <signal.h>

#include <cstdio>

namespace {

volatile sig_atomic_t received = 0;

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Async-signal-safe: stores the number and nothing else.
void note_signal(int sig) {
  if (received == 0) received = sig;
}

}  // namespace

void termination_signals_install(void) {
  struct sigaction action = {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // Blocking all three during the handler keeps its test and store of received from being
  // interleaved.
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = 0;
  for (int sig : kSignals) sigaction(sig, &action, nullptr);
}

int termination_signal(void) { return received; }

void termination_finish(void) {
  int sig = received;
  if (sig == 0) return;
  fflush(stdout);
  fflush(stderr);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // A blocked signal would stay pending, and raise would return.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}
