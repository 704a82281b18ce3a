/*
 * Sends the program's own lines and GLib's messages to one target, kept with the -v setting and
 * the current message label in variables of the whole process. Reports pass through log_line,
 * which makes them one line and picks the stream or the syslog level. log_start and
 * log_notes_of_messages each install a default GLib handler, and the later call replaces the
 * earlier one's; the -v setting outlasts that, as both handlers read it.
 */
#include "brenvok-mail/log.h"

#include <fcntl.h>
#include <glib.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

LogTarget target = LogTarget::kStderr;
bool notes_loud = false;  // -v: the mail library's notes reach stderr
std::string note_label;   // the message they are about

// One line of text, whatever it holds. The library's texts end in a line
// end, which would leave a blank at the end.
std::string one_line(std::string text) {
  // Line ends at the end go first, so "a\nb\n" becomes "a b" with no blank after it.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// A warning (or less) of the mail library: about a message's content.
bool is_message_note(const char *domain, GLogLevelFlags level) {
  // The level is a set of flags that may carry more than the severity, so its bits are tested
  // instead of comparing it with one value.
  return domain != nullptr && strcmp(domain, "Brenvok") == 0 &&
         (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) == 0;
}

// Anything but a note goes on to GLib's own handler with its arguments unchanged, so fatal
// messages keep their usual effect.
void note_or_default(const char *domain, GLogLevelFlags level,
                     const char *message, gpointer data) {
  if (!is_message_note(domain, level)) {
    g_log_default_handler(domain, level, message, data);
    return;
  }
  if (!notes_loud) return;
  std::string text = note_label.empty() ? "" : note_label + ": ";
  text += message != nullptr ? message : "";
  fflush(stdout);
  fprintf(stderr, "brenvok-mail: %s\n", one_line(text).c_str());
}

void glib_message(const char *domain, GLogLevelFlags level, const char *message,
                  gpointer) {
  std::string text;
  if (domain != nullptr) {
    text = domain;
    text += ": ";
  }
  text += message != nullptr ? message : "";
  // Messages below warning level are logged as info; log_line takes the opposite flag, hence the
  // negation at the end.
  bool warning = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL |
                           G_LOG_LEVEL_WARNING)) != 0;
  // What the mail library says of a broken message is no fault of the
  // filter's: in syslog it is a debugging line.
  if (target == LogTarget::kSyslog && domain != nullptr &&
      strcmp(domain, "Brenvok") == 0) {
    syslog(LOG_DEBUG, "%s", one_line(text).c_str());
    return;
  }
  // Only notes are held back without -v; errors and criticals of the mail library still get
  // through.
  if (target == LogTarget::kStderr && !notes_loud &&
      is_message_note(domain, level))
    return;
  log_line(text, !warning);
}

}  // namespace

// A null name matches nothing, and *out is left alone when false is returned.
bool log_target_from_name(const char *name, LogTarget *out) {
  static const struct {
    const char *name;
    LogTarget target;
  } kNames[] = {{"none", LogTarget::kNone},
                {"stderr", LogTarget::kStderr},
                {"syslog", LogTarget::kSyslog}};
  for (const auto &n : kNames)
    if (name != nullptr && strcmp(name, n.name) == 0) {
      *out = n.target;
      return true;
    }
  return false;
}

void log_start(LogTarget t) {
  target = t;
  if (target == LogTarget::kSyslog)
    openlog("brenvok-mail", LOG_PID, LOG_MAIL);  // connects when used
  // The descriptor is redirected, not just the stream, so code that writes to descriptor 2
  // directly is silenced too.
  if (target != LogTarget::kStderr) {
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, STDERR_FILENO);
      close(null_fd);
    }
  }
  g_log_set_default_handler(glib_message, nullptr);
}

void log_notes_of_messages(bool verbose) {
  notes_loud = verbose;
  g_log_set_default_handler(note_or_default, nullptr);
}

void log_message_label(const std::string &label) { note_label = label; }

void log_line(const std::string &text, bool info) {
  switch (target) {
    case LogTarget::kNone:
      break;
    case LogTarget::kStderr:
      fprintf(stderr, "brenvok-mail: %s\n", one_line(text).c_str());
      break;
    case LogTarget::kSyslog:
      // The text is passed as an argument to "%s", so a percent sign in it is not read as a
      // format.
      syslog(info ? LOG_INFO : LOG_WARNING, "%s", one_line(text).c_str());
      break;
  }
}

std::string verdict_report_text(const VerdictReport &r) {
  char prob[G_ASCII_DTOSTR_BUF_SIZE];
  // g_ascii_formatd writes a point whatever the locale, so 0.5 is "0.500000" everywhere and log
  // lines can be parsed.
  g_ascii_formatd(prob, sizeof(prob), "%.6f", r.prob);
  char ms[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(ms, sizeof(ms), "%.1f", r.milliseconds);
  std::string text =
      std::string(r.verdict) + " prob=" + prob + " method=" + r.method;
  if (!r.user.empty()) text += " user=" + r.user;
  if (!r.message_id.empty()) text += " id=" + r.message_id;
  if (!r.queue_id.empty()) text += " queue=" + r.queue_id;
  text += std::string(" time=") + ms + "ms";
  // The user, message and queue ids are put in as they came; a line end inside one must not split
  // the report.
  return one_line(text);
}

void log_verdict(const VerdictReport &report, bool loud) {
  // Only standard error depends on loud; with kNone, log_line drops the report itself.
  if (target == LogTarget::kStderr && !loud) return;
  log_line(verdict_report_text(report), true);
}
