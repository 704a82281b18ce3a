#include "util/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Each case runs in a child: it installs handlers that would keep the test
// program itself from being interrupted, and most end the process by a
// signal.
TEST(TerminationTest, NothingReceivedMeansFinishReturns) {
  auto child = [&] {
    termination_signals_install();
    termination_finish();
    exit(termination_signal() == 0 ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(TerminationTest, SignalIsNotedThenEndsTheProcessByTheSameSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    auto child = [&] {
      termination_signals_install();
      kill(getpid(), sig);
      // Still running: the work in progress can finish first.
      if (termination_signal() != sig) exit(1);
      kill(getpid(), SIGTERM);  // a later signal does not replace it
      if (termination_signal() != sig) exit(2);
      termination_finish();
      exit(3);
    };
    EXPECT_EXIT(child(), testing::KilledBySignal(sig), "") << strsignal(sig);
  }
}

TEST(TerminationTest, BlockingWaitIsInterrupted) {
  auto child = [&] {
    termination_signals_install();
    int fds[2];
    if (pipe(fds) != 0) exit(1);
    pid_t parent = getpid();
    if (fork() == 0) {
      usleep(100 * 1000);
      kill(parent, SIGTERM);
      _exit(0);
    }
    char c;
    ssize_t n = read(fds[0], &c, 1);  // blocks until the signal
    exit(n < 0 && errno == EINTR && termination_signal() == SIGTERM ? 0 : 2);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
