#include "brenvok-mail/log.h"

#include <fcntl.h>
#include <glib.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

LogTarget target = LogTarget::kStderr;

// One line of text, whatever it holds.
std::string one_line(std::string text) {
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void glib_message(const char *domain, GLogLevelFlags level, const char *message,
                  gpointer) {
  std::string text;
  if (domain != nullptr) {
    text = domain;
    text += ": ";
  }
  text += message != nullptr ? message : "";
  bool warning = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL |
                           G_LOG_LEVEL_WARNING)) != 0;
  // What the mail library says of a broken message is no fault of the
  // filter's: in syslog it is a debugging line.
  if (target == LogTarget::kSyslog && domain != nullptr &&
      strcmp(domain, "Brenvok") == 0) {
    syslog(LOG_DEBUG, "%s", one_line(text).c_str());
    return;
  }
  log_line(text, !warning);
}

}  // namespace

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
  if (target != LogTarget::kStderr) {
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, STDERR_FILENO);
      close(null_fd);
    }
  }
  g_log_set_default_handler(glib_message, nullptr);
}

void log_line(const std::string &text, bool info) {
  switch (target) {
    case LogTarget::kNone:
      break;
    case LogTarget::kStderr:
      fprintf(stderr, "brenvok-mail: %s\n", one_line(text).c_str());
      break;
    case LogTarget::kSyslog:
      syslog(info ? LOG_INFO : LOG_WARNING, "%s", one_line(text).c_str());
      break;
  }
}

std::string verdict_report_text(const VerdictReport &r) {
  char prob[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(prob, sizeof(prob), "%.6f", r.prob);
  char ms[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(ms, sizeof(ms), "%.1f", r.milliseconds);
  std::string text =
      std::string(r.verdict) + " prob=" + prob + " method=" + r.method;
  if (!r.user.empty()) text += " user=" + r.user;
  if (!r.message_id.empty()) text += " id=" + r.message_id;
  if (!r.queue_id.empty()) text += " queue=" + r.queue_id;
  text += std::string(" time=") + ms + "ms";
  return one_line(text);
}

void log_verdict(const VerdictReport &report, bool loud) {
  if (target == LogTarget::kStderr && !loud) return;
  log_line(verdict_report_text(report), true);
}
