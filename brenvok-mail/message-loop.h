// The loop of a command over many messages: reading each from the sources,
// the progress line, stopping between messages on SIGTERM, SIGINT or SIGHUP,
// and the tally of what failed.
#ifndef BRENVOK_MAIL_MESSAGE_LOOP_H_
#define BRENVOK_MAIL_MESSAGE_LOOP_H_

#include <functional>

#include "brenvok-mail/sources.h"

struct LoopTally {
  long handled = 0;          // messages given to the handler
  long failed = 0;           // messages or sources that failed
  int failure_status = 0;    // exit status of the first failure, or 0
  bool interrupted = false;  // a termination signal ended the loop
};

// Calls handle for every message of walk until the walk ends or a
// termination signal comes in (the message in hand is finished first).
// handle returns 0, or the exit status its failure calls for; a source or
// message that cannot be read fails with EX_NOINPUT or EX_DATAERR and is
// reported on standard error as "brenvok-mail: <error>", and so is a note of
// the walk (the files of a directory skipped as no mail). The folder-internal
// pseudo-message of IMAP servers is skipped. Shows progress when
// progress is set and standard error is a terminal.
// With stop, the loop also ends, before the next message, once *stop is
// true (the handler can no longer do its work).
LoopTally run_message_loop(SourceWalk &walk, bool progress,
                           const std::function<int(SourceMessage &)> &handle,
                           const bool *stop = nullptr);

// The exit status of a command after its loop: EX_TEMPFAIL when interrupted,
// the first failure's status when something failed, else success.
int loop_exit_status(const LoopTally &tally, int success);

#endif  // BRENVOK_MAIL_MESSAGE_LOOP_H_
