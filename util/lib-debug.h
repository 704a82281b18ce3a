// The mail library's own debug output, off unless switched on; the program
// never switches it on (its -d option is the filter library's).
#ifndef BRENVOK_UTIL_LIB_DEBUG_H_
#define BRENVOK_UTIL_LIB_DEBUG_H_

#include <glib.h>

void set_lib_debug_mode(bool on);
// When on, prints the message (cut to 8191 bytes) to standard output.
void lib_debug_print(const char *format, ...) G_GNUC_PRINTF(1, 2);

#endif  // BRENVOK_UTIL_LIB_DEBUG_H_
