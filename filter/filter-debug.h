// Debug output of the filter library (the -d option): one process-wide flag,
// off at start, and the print that every filter's debug lines go through.
#ifndef BRENVOK_FILTER_FILTER_DEBUG_H_
#define BRENVOK_FILTER_FILTER_DEBUG_H_

#include <glib.h>

// Stores the flag; non-zero switches debug output on, 0 off again.
void xfilter_set_debug_mode(int flag);
int xfilter_get_debug_mode(void);
// When debug mode is on, formats the text cut to 1023 bytes and writes it to
// standard error as it is; otherwise does nothing.
void xfilter_debug_print(const char *format, ...) G_GNUC_PRINTF(1, 2);

#endif  // BRENVOK_FILTER_FILTER_DEBUG_H_
