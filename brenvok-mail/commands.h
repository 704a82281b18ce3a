// The commands of brenvok-mail, each a function run by the command table.
#ifndef BRENVOK_MAIL_COMMANDS_H_
#define BRENVOK_MAIL_COMMANDS_H_

#include "brenvok-mail/command.h"

int run_filter(Invocation &invocation);
int run_classify(Invocation &invocation);
int run_explain(Invocation &invocation);
int run_learn(Invocation &invocation);
int run_stats(Invocation &invocation);
int run_relearn_model(Invocation &invocation);
int run_forget(Invocation &invocation);
int run_train(Invocation &invocation);
int run_dump(Invocation &invocation);
int run_load(Invocation &invocation);
int run_compact(Invocation &invocation);
int run_prune(Invocation &invocation);
int run_check(Invocation &invocation);
int run_repair(Invocation &invocation);
int run_serve(Invocation &invocation);
int run_config(Invocation &invocation);

// filter --server's quick way, taken before the program's own start-up (its
// locale, option parser and data directory) for the usual command line of
// a delivery: "[-D DIR] filter --server=unix:PATH" with --log, --on-error,
// --timeout or --max-size. True, with the exit status in *status, when the
// service filtered the message and it was written (or could not be); false
// otherwise, with nothing done when the command line is another (or the C
// library's messages are translated), else with the run begun and the
// message read, for run_filter to filter it here as the same run.
bool filter_with_service_quickly(int argc, char **argv, int *status);

// Seconds each reading command waits for the lock unless told otherwise.
inline constexpr double kReadLockTimeout = 10;
// Seconds a learning command waits for the lock unless told otherwise.
inline constexpr double kWriteLockTimeout = 30;
// Seconds train and store care wait for the lock unless told otherwise.
inline constexpr double kTrainLockTimeout = 60;
inline constexpr double kCareLockTimeout = 60;
// filter bounds its whole run with --timeout instead.
inline constexpr double kFilterLockTimeout = 8;

#endif  // BRENVOK_MAIL_COMMANDS_H_
