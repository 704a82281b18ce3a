// Where the filter command reports: nowhere, standard error, or syslog's
// mail facility. A mail system may merge standard error into the message
// (Exim) or fail the delivery on it (getmail), so by default nothing goes
// there.
#ifndef BRENVOK_MAIL_LOG_H_
#define BRENVOK_MAIL_LOG_H_

#include <string>

enum class LogTarget { kNone, kStderr, kSyslog };

// "none", "stderr", "syslog" -> target; false for anything else.
bool log_target_from_name(const char *name, LogTarget *target);

// Sends every report of the process there from now on: the program's own
// (log_line) and the libraries' GLib messages. Unless the target is
// standard error, standard error itself is pointed at /dev/null, so that
// nothing a library prints can reach the mail system.
void log_start(LogTarget target);
// Reports one line at warning level, or at info level when info is set;
// line ends in text become blanks (those it ends with are dropped), so that
// a report is always one line.
void log_line(const std::string &text, bool info = false);

// What the mail library says of a message's content (broken base64 or HTML,
// a bad MIME parameter: GLib warnings of the domain "Brenvok") is a
// debugging line, not a fault of the command's. From now on it reaches
// standard error only with verbose (-v), as one line "brenvok-mail: LABEL:
// note" (LABEL as log_message_label() last set it), and syslog (log_start)
// only at debug level. Every other GLib message goes where GLib sends it.
void log_notes_of_messages(bool verbose);
// The message the notes from now on are about ("" for none).
void log_message_label(const std::string &label);

// What one message came to, for the line the filter, the service and the
// milter each log for it, in one format:
//   junk prob=0.998712 method=designed user=alice id=<a@b> queue=4XyZ
//   time=1.2ms
// (fields that are not known are left out).
struct VerdictReport {
  const char *verdict = "error";
  double prob = 0.5;
  const char *method = "designed";
  std::string user;
  std::string message_id;
  std::string queue_id;
  double milliseconds = 0;
};
std::string verdict_report_text(const VerdictReport &report);
// Logs it at info level: to syslog always, and to standard error only with
// loud (the -v of a command that logs there).
void log_verdict(const VerdictReport &report, bool loud);

#endif  // BRENVOK_MAIL_LOG_H_
