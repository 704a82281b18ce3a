#include "brenvok-mail/log.h"

#include <fcntl.h>
#include <glib.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

LogTarget target = LogTarget::kStderr;

void glib_message(const char *domain, GLogLevelFlags level, const char *message,
                  gpointer) {
  std::string text;
  if (domain != nullptr) {
    text = domain;
    text += ": ";
  }
  text += message != nullptr ? message : "";
  log_line(text, (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL |
                           G_LOG_LEVEL_WARNING)) == 0);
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
      fprintf(stderr, "brenvok-mail: %s\n", text.c_str());
      break;
    case LogTarget::kSyslog:
      syslog(info ? LOG_INFO : LOG_WARNING, "%s", text.c_str());
      break;
  }
}
