// Orderly ends on SIGTERM, SIGINT and SIGHUP: the handler only notes the
// signal, the program finishes the operation in progress, closes what it has
// open and then ends by the same signal, so its caller still sees the kill.
#ifndef BRENVOK_UTIL_TERMINATION_H_
#define BRENVOK_UTIL_TERMINATION_H_

// Installs the handlers. Blocking calls such as waiting for a database lock
// are interrupted (no SA_RESTART), so a waiting run ends promptly.
void termination_signals_install(void);
// Returns the first termination signal received, or 0.
int termination_signal(void);
// When a termination signal was received, flushes the standard streams and
// ends the process by that signal with its default action; otherwise returns.
void termination_finish(void);

#endif  // BRENVOK_UTIL_TERMINATION_H_
