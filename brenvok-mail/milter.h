// The milter: brenvok-mail serve --milter, for Postfix's smtpd_milters and
// Sendmail's INPUT_MAIL_FILTER, through libmilter. Each message is decided
// as the filter command decides it (filtering.h): its X-Brenvok field goes
// in as the first field, forged ones come out, and junk is refused at the
// door with 550 5.7.1 when asked.
#ifndef BRENVOK_MAIL_MILTER_H_
#define BRENVOK_MAIL_MILTER_H_

#include <string>

#include "brenvok-mail/log.h"
#include "brenvok-mail/scoring.h"

struct MilterOptions {
  // Where to listen, as libmilter names it: "unix:PATH" or
  // "inet:PORT@127.0.0.1".
  std::string socket;
  bool reject_junk = false;  // --reject=junk: refuse junk with 550 5.7.1
  std::string reject_text = "Message refused as junk";
  // What an internal error answers: accept the message untouched (the
  // default), a temporary failure (451 4.7.1), or a refusal.
  enum class OnError {
    kAccept,
    kTempfail,
    kReject
  } on_error = OnError::kAccept;
  std::string data_dir;  // the site-wide store
  // With users: the store of the single recipient of a message that has
  // exactly one (its local part, as a user name), else the site-wide one.
  bool users = false;
  std::string data_dir_template;  // with users, %u the user
  long long max_size = 0;         // larger messages pass unclassified
  // How long a message waits for the store's lock (--lock-timeout).
  double lock_wait = 5;
  Scoring scoring;
  // Where reports go once the milter listens (before, to standard error).
  LogTarget log_target = LogTarget::kSyslog;
};

// Whether the build has the milter (libmilter).
bool milter_available();

// Serves the milter protocol at options.socket until SIGTERM or SIGINT,
// logging to options.log_target (log_start()) once it listens. Returns an
// exit status (0 after a stop signal).
int run_milter(const MilterOptions &options);

#endif  // BRENVOK_MAIL_MILTER_H_
