// The three standard descriptors, as a program started by a mail system
// may find them.
#ifndef BRENVOK_UTIL_STANDARD_FDS_H_
#define BRENVOK_UTIL_STANDARD_FDS_H_

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A
// caller that starts the program with one of them closed (2>&- under cron
// or a delivery agent) would otherwise have the first database opened on
// it, and warnings written to standard error would land in that database.
void ensure_standard_fds(void);

// True when ensure_standard_fds() found descriptor fd (0, 1 or 2) closed and
// opened /dev/null on it: a program whose output is the point (a filter)
// then knows that what it writes goes nowhere.
bool standard_fd_was_closed(int fd);

#endif  // BRENVOK_UTIL_STANDARD_FDS_H_
