/*
 * Checks how a message is rebuilt around a new X-Brenvok field by comparing whole output strings.
 * The first two tests run tables of cases through filtered(), which does the split, the choice of
 * line end, the field text and the joining of pieces in that order. The other two call
 * split_from_line and verdict_field directly.
 */
#include "brenvok-mail/verdict-field.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The output the filter command writes for input with field F.
std::string filtered(const std::string &input) {
  FilterInput parts = split_from_line(input);
  // The line end is chosen after the split because the message's own line end wins over that of
  // the From_ line: a From_ line ending in CRLF before a bare "Subject: hi" gives CRLF, as the
  // message has no line feed.
  std::string field = verdict_field("junk", 0.5, message_line_end(parts));
  std::string out;
  // The pieces only view input and field, so both must live until the loop has copied them into
  // out.
  for (std::string_view piece : filtered_pieces(parts, field)) out += piece;
  return out;
}

TEST(VerdictFieldTest, OneFieldGoesFirstAndEverythingElseStays) {
  static const struct {
    const char *name;
    std::string input, output;
  } cases[] = {
      {"LF", "Subject: hi\nTo: a@b\n\nbody\n",
       "X-Brenvok: junk; prob=0.500000\nSubject: hi\nTo: a@b\n\nbody\n"},
      {"CRLF", "Subject: hi\r\n\r\nbody\r\n",
       "X-Brenvok: junk; prob=0.500000\r\nSubject: hi\r\n\r\nbody\r\n"},
      {"no body", "Subject: hi\n",
       "X-Brenvok: junk; prob=0.500000\nSubject: hi\n"},
      {"no final line end", "Subject: hi\n\nbody",
       "X-Brenvok: junk; prob=0.500000\nSubject: hi\n\nbody"},
      {"no line end at all", "Subject: hi",
       "X-Brenvok: junk; prob=0.500000\nSubject: hi"},
      {"no header", "\nbody\n", "X-Brenvok: junk; prob=0.500000\n\nbody\n"},
      {"From_ line", "From a@b Mon Dec 21 10:00:00 2026\nSubject: hi\n\nbody\n",
       "From a@b Mon Dec 21 10:00:00 2026\nX-Brenvok: junk; prob=0.500000\n"
       "Subject: hi\n\nbody\n"},
      {"From_ line with CRLF only",
       "From a@b Mon Dec 21 10:00:00 2026\r\nSubject: hi",
       "From a@b Mon Dec 21 10:00:00 2026\r\nX-Brenvok: junk; "
       "prob=0.500000\r\nSubject: hi"},
      {"a From_ line and nothing after it", "From a@b",
       "X-Brenvok: junk; prob=0.500000\nFrom a@b"},
      {"8-bit and NUL bytes",
       std::string("Subject: \xe9\xff\0x\n\n\x80\0\n", 14),
       std::string("X-Brenvok: junk; prob=0.500000\nSubject: \xe9\xff\0x\n\n"
                   "\x80\0\n",
                   45)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A failed EXPECT_EQ does not end the test, so the remaining cases still run; the trace names
    // the one that failed.
    EXPECT_EQ(filtered(c.input), c.output);
  }
}

// In the folded case each dropped field ends a piece and the next kept line starts another: the
// new field, "Received: x\n y\n", "Subject: hi\n", then "To: t" through the body. The scan stops
// at the first empty line, so a body line that looks like the field stays. X-Brenvok-Score stays
// because a dash follows the name, not blanks or a colon.
TEST(VerdictFieldTest, EarlierVerdictFieldsOfTheHeaderAreDropped) {
  static const struct {
    const char *name;
    std::string input, output;
  } cases[] = {
      {"forged first", "X-Brenvok: clean; prob=0.000001\nSubject: hi\n\nb\n",
       "X-Brenvok: junk; prob=0.500000\nSubject: hi\n\nb\n"},
      {"folded, any case, several",
       "Received: x\n y\nx-brenvok: clean\n\tfolded\n  twice\nSubject: "
       "hi\nX-BRENVOK : spaced\nTo: t\n\nb\n",
       "X-Brenvok: junk; prob=0.500000\nReceived: x\n y\nSubject: hi\nTo: "
       "t\n\nb\n"},
      {"CRLF folded last",
       "Subject: hi\r\nX-Brenvok: clean\r\n more\r\n\r\nb\r\n",
       "X-Brenvok: junk; prob=0.500000\r\nSubject: hi\r\n\r\nb\r\n"},
      {"header ends with one", "Subject: hi\nX-Brenvok: x",
       "X-Brenvok: junk; prob=0.500000\nSubject: hi\n"},
      {"other names stay",
       "X-Brenvok-Score: 1\nX-Brenvokx: 2\nX-Brenvo: 3\n\nb\n",
       "X-Brenvok: junk; prob=0.500000\nX-Brenvok-Score: 1\nX-Brenvokx: "
       "2\nX-Brenvo: 3\n\nb\n"},
      {"the body is not the header", "Subject: hi\n\nX-Brenvok: clean\n",
       "X-Brenvok: junk; prob=0.500000\nSubject: hi\n\nX-Brenvok: clean\n"},
      {"after a From_ line",
       "From a@b Mon Dec 21 10:00:00 2026\nX-Brenvok: clean\n\nb\n",
       "From a@b Mon Dec 21 10:00:00 2026\nX-Brenvok: junk; "
       "prob=0.500000\n\nb\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filtered(c.input), c.output);
  }
}

TEST(VerdictFieldTest, TheFromLineIsSplitOffForClassifying) {
  FilterInput parts = split_from_line("From a@b Mon Dec 21 2026\nS: x\n");
  EXPECT_EQ(parts.from_line, "From a@b Mon Dec 21 2026\n");
  EXPECT_EQ(parts.message, "S: x\n");
  // "From:" differs from "From " in its fifth character, so an ordinary header field is not taken
  // for a From_ line.
  parts = split_from_line("From: a@b\n\nx\n");
  EXPECT_EQ(parts.from_line, "");
  EXPECT_EQ(parts.message, "From: a@b\n\nx\n");
}

// The seventh decimal is rounded away, 0.1234564 giving 0.123456, and zero keeps all six decimals.
TEST(VerdictFieldTest, TheFieldIsOneLineWithSixDecimals) {
  EXPECT_EQ(verdict_field("uncertain", 0.1234564, "\r\n"),
            "X-Brenvok: uncertain; prob=0.123456\r\n");
  EXPECT_EQ(verdict_field("clean", 0.0, "\n"),
            "X-Brenvok: clean; prob=0.000000\n");
}

}  // namespace
