#include "filter/filter-debug.h"

#include <cstdarg>
#include <cstdio>

namespace {

int debug_mode = 0;

// Debug lines are formatted into a buffer of this size; longer text is cut.
constexpr size_t kDebugBufferSize = 1024;

}  // namespace

void xfilter_set_debug_mode(int flag) { debug_mode = flag; }

int xfilter_get_debug_mode(void) { return debug_mode; }

void xfilter_debug_print(const char *format, ...) {
  if (!debug_mode) return;
  char buf[kDebugBufferSize];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  fputs(buf, stderr);
}
