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
// Reports one line (no line end) at warning level, or at info level when
// info is set.
void log_line(const std::string &text, bool info = false);

#endif  // BRENVOK_MAIL_LOG_H_
