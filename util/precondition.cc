/*
 * Hands the report to GLib, which takes the domain first.
 */
#include "util/precondition.h"

void precondition_failed(const char *operation, const char *condition,
                         const char *domain) {
  g_return_if_fail_warning(domain, operation, condition);
}
