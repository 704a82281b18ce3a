/*
 * Pulls messages from a SourceWalk one at a time, passes each to the handler and counts the
 * outcome in a LoopTally, which loop_exit_status() turns into an exit status. A message that
 * cannot be read, or that the handler fails on, is counted and the loop goes on.
 */
#include "brenvok-mail/message-loop.h"

#include <sysexits.h>
#include <unistd.h>

#include <cstdio>

#include "brenvok-mail/log.h"
#include "brenvok-mail/progress.h"
#include "mailbox/mbox-split.h"
#include "util/termination.h"

LoopTally run_message_loop(SourceWalk &walk, bool progress,
                           const std::function<int(SourceMessage &)> &handle,
                           const bool *stop) {
  LoopTally tally;
  Progress line(progress);
  // Verdict lines on the same terminal would be torn by the progress line.
  bool clear_before_output = isatty(STDOUT_FILENO);
  SourceMessage msg;
  std::string error;
  auto fail = [&tally](int status) {
    tally.failed++;
    if (tally.failure_status == 0) tally.failure_status = status;
  };
  for (;;) {
    if (termination_signal() != 0) {
      tally.interrupted = true;
      break;
    }
    if (stop != nullptr && *stop) break;
    // Compared with the count after next(): if it grew, the error is a missing source
    // (EX_NOINPUT), otherwise bad data (EX_DATAERR).
    int missing_before = walk.missing_sources();
    int r = walk.next(&msg, &error);
    if (std::string note; walk.take_note(&note)) {
      line.clear();
      // Flushed so that output already printed comes before this line when both streams go to the
      // same place.
      fflush(stdout);
      fprintf(stderr, "brenvok-mail: %s\n", note.c_str());
    }
    if (r == 0) break;
    line.update(tally.handled, walk.fraction_done());
    if (clear_before_output) line.clear();
    if (r < 0) {
      line.clear();
      fflush(stdout);
      fprintf(stderr, "brenvok-mail: %s\n", error.c_str());
      fail(walk.missing_sources() > missing_before ? EX_NOINPUT : EX_DATAERR);
      continue;
    }
    // The state an IMAP server keeps first in an mbox is no mail.
    if (is_folder_internal_data(msg.bytes)) continue;
    log_message_label(msg.label);
    int status = handle(msg);
    log_message_label("");
    tally.handled++;
    if (status != 0) fail(status);
  }
  return tally;
}

int loop_exit_status(const LoopTally &tally, int success) {
  // Interruption outranks an earlier failure: with failure_status 65 and a signal, the result is
  // 75.
  if (tally.interrupted) return EX_TEMPFAIL;
  if (tally.failure_status != 0) return tally.failure_status;
  return success;
}
