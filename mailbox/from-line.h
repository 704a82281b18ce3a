// The separator line of an mbox: "From " at the start of a line, the
// envelope sender, and the date in the form asctime() writes it, such as
//   From alice@example.org Thu Mar  7 09:15:02 2024
// A body line that merely starts with "From " ("From here on, ...") lacks
// the date and is not a separator.
#ifndef BRENVOK_MAILBOX_FROM_LINE_H_
#define BRENVOK_MAILBOX_FROM_LINE_H_

#include <string_view>

// True when `line` (one line, with or without its LF or CRLF end) has the
// shape of an mbox separator line:
//   "From " [sender] SP+ weekday SP+ month SP+ day SP+ hh:mm[:ss]
//           SP+ [zone SP+] yyyy [SP+ zone] [SP anything]
// where weekday and month are the English three-letter names (any case),
// day is 1 or 2 digits, zone is 1 to 5 letters or +hhmm / -hhmm, and the
// sender is one word without spaces (it may be missing, as for a bounce).
bool is_from_line(std::string_view line);

#endif  // BRENVOK_MAILBOX_FROM_LINE_H_
