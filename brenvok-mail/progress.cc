/*
 * Keeps one status line on standard error, redrawn in place from the running count and the time
 * since construction, and erases it again only if it was drawn.
 */
#include "brenvok-mail/progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr gint64 kRedrawEvery = G_USEC_PER_SEC / 4;

}  // namespace

Progress::Progress(bool wanted)
    : shown_(wanted && isatty(STDERR_FILENO)),
      start_(g_get_monotonic_time()),
      last_(start_) {}

void Progress::update(long count, double fraction) {
  if (!shown_ || count == 0) return;
  gint64 now = g_get_monotonic_time();
  if (now - last_ < kRedrawEvery) return;
  last_ = now;
  double elapsed = static_cast<double>(now - start_) / G_USEC_PER_SEC;
  double rate = elapsed > 0 ? count / elapsed : 0;
  fprintf(stderr, "\r\033[K%ld messages, %.0f/s", count, rate);
  if (fraction > 0 && fraction <= 1) {
    // Time left by proportion, rounded to whole seconds: 30 s elapsed at fraction 0.25 gives 30 *
    // 0.75 / 0.25 = 90, shown as 1:30.
    long left = static_cast<long>(elapsed * (1 - fraction) / fraction + 0.5);
    fprintf(stderr, ", about %ld:%02ld left", left / 60, left % 60);
  }
  fflush(stderr);
  drawn_ = true;
}

void Progress::clear() {
  if (!drawn_) return;
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
  drawn_ = false;
}
