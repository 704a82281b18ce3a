/*
 * Feeds literal lines to is_from_line and compares each verdict with the one stored beside it. The
 * rows come in two groups, separator shapes and then body lines and near misses, though the
 * lower-case "from bob" row sits in the first group and is rejected. Many near misses change a
 * single field of the accepted alice line, so a failing row points to the check that moved.
 */
#include "mailbox/from-line.h"

#include <gtest/gtest.h>

namespace {

// The rows without a sender rely on the second attempt in is_from_line. For "From Sat Feb  3 ..."
// it first takes "Sat" as the sender, fails because "Feb" is no weekday, then reads the date again
// from "Sat". In "EST 1990" the four-digit year fails at "E", so the zone is consumed first;
// "20245" fails because a fifth digit follows the four allowed.
TEST(FromLineTest, SeparatorShapesAreToldFromBodyLines) {
  static const struct {
    const char *line;
    bool separator;
  } cases[] = {
      // What mail writers put between messages.
      {"From alice@example.org Thu Mar  7 09:15:02 2024\n", true},
      {"From alice@example.org Thu Mar 7 09:15:02 2024\n", true},
      {"From alice@example.org Thu Mar 07 09:15:02 2024\r\n", true},
      {"From alice@example.org Thu Mar  7 09:15:02 2024", true},
      {"From MAILER-DAEMON Fri Jan 31 23:59:60 2025\n", true},
      {"From bob Mon Dec  1 8:05 1997\n", true},
      {"From bob Tue Jan  1 00:00:00 EST 1990\n", true},
      {"From bob Tue Jan  1 00:00:00 1990 +0100\n", true},
      {"From bob Tue Jan  1 00:00:00 1990 -0830\n", true},
      {"From bob@uucp Tue Jan  1 00:00:00 1990 remote from cbosgd\n", true},
      {"From bob  Tue Jan  1 00:00:00 1990\n", true},
      {"From bob\tSat Feb  3 04:05:06 2001\n", true},
      {"from bob Sat Feb  3 04:05:06 2001\n", false},
      {"From bob SAT FEB  3 04:05:06 2001\n", true},
      {"From  Sat Feb  3 04:05:06 2001\n", true},  // empty envelope sender
      {"From Sat Feb  3 04:05:06 2001\n", true},
      // Body lines and near misses.
      {"From here on, an unescaped line\n", false},
      {"From: alice@example.org\n", false},
      {"From alice@example.org\n", false},
      {"From \n", false},
      {"From ", false},
      {"", false},
      {">From alice@example.org Thu Mar  7 09:15:02 2024\n", false},
      {" From alice@example.org Thu Mar  7 09:15:02 2024\n", false},
      {"From alice@example.org Thx Mar  7 09:15:02 2024\n", false},
      {"From alice@example.org Thu Mor  7 09:15:02 2024\n", false},
      {"From alice@example.org Thu Mar 32 09:15:02 2024\n", false},
      {"From alice@example.org Thu Mar  0 09:15:02 2024\n", false},
      {"From alice@example.org Thu Mar 123 09:15:02 2024\n", false},
      {"From alice@example.org Thu Mar  7 24:15:02 2024\n", false},
      {"From alice@example.org Thu Mar  7 09:65:02 2024\n", false},
      {"From alice@example.org Thu Mar  7 09:15:2 2024\n", false},
      {"From alice@example.org Thu Mar  7 09:15:02 24\n", false},
      {"From alice@example.org Thu Mar  7 09:15:02 20245\n", false},
      {"From alice@example.org Thu Mar  7 09:15:02\n", false},
      {"From alice@example.org Thu Mar  7 2024\n", false},
      {"From alice@example.org Thu Mar  7 09:15:02 2024x\n", false},
      {"From alice@example.org Thu Mar  7 09:15:02 ABCDEFG 2024\n", false},
      {"From alice@example.org Thu, 7 Mar 2024 09:15:02 +0000\n", false},
      {"From alice@example.org Thursday Mar  7 09:15:02 2024\n", false},
  };
  for (const auto &c : cases) {
    // The line is printed on a mismatch, and EXPECT_EQ lets the remaining rows run.
    EXPECT_EQ(is_from_line(c.line), c.separator) << c.line;
  }
}

}  // namespace
