// Precondition reports: an operation called with a missing argument or in a
// wrong state logs a GLib critical warning naming the operation and the failed
// condition, then returns its fixed fallback value.
#ifndef BRENVOK_UTIL_PRECONDITION_H_
#define BRENVOK_UTIL_PRECONDITION_H_

#include <glib.h>

// Logs "<operation>: assertion '<condition>' failed" at critical level under
// domain. The default domain is the caller's library's G_LOG_DOMAIN (none for
// the filter library, "Brenvok" for the mail library). Copies nothing.
void precondition_failed(const char *operation, const char *condition,
                         const char *domain = G_LOG_DOMAIN);

// Returns ok; when ok is false, reports the failed condition first. Lets a
// check read as `if (!precondition(x != nullptr, "op", "x != NULL")) return v;`
// A check whose result is dropped would go on with the bad argument.
[[nodiscard]] inline bool precondition(bool ok, const char *operation,
                                       const char *condition,
                                       const char *domain = G_LOG_DOMAIN) {
  if (G_LIKELY(ok)) return true;
  precondition_failed(operation, condition, domain);
  return false;
}

#endif  // BRENVOK_UTIL_PRECONDITION_H_
