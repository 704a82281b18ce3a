/*
 * Formats a message into a fixed buffer and prints it only while a process-wide flag, initially
 * off, is set.
 */
#include "util/lib-debug.h"

#include <cstdarg>

namespace {

bool lib_debug_mode = false;

}  // namespace

void set_lib_debug_mode(bool on) { lib_debug_mode = on; }

void lib_debug_print(const char *format, ...) {
  if (!lib_debug_mode) return;
  char buf[8192];
  va_list args;
  va_start(args, format);
  g_vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  g_print("%s", buf);
}
