/*
 * Runs whole mailboxes through MboxSplitter and compares the pieces with the expected From_ lines
 * and messages, byte for byte. A helper drains the splitter into owned strings, and two tests use
 * it: a table of named mailboxes, and a check that the pieces plus their separators rebuild the
 * input. The last test calls is_folder_internal_data directly on single messages. The mailboxes
 * are assembled from the F macros, whose byte lengths count towards some Content-Length values, so
 * editing a macro can break rows that look unrelated.
 */
#include "mailbox/mbox-split.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pieces =
    std::vector<std::pair<std::string, std::string>>;  // From_ line, message

// The splitter hands out views into `data`, so each piece is copied into strings before the
// function returns; the result stays valid even when the caller passed a temporary.
Pieces split(const std::string &data) {
  Pieces out;
  MboxSplitter splitter(data);
  MboxPiece piece;
  // One `piece` serves all rounds because next() overwrites both views before it returns true.
  while (splitter.next(&piece))
    out.emplace_back(piece.from_line, piece.message);
  return out;
}

// These are macros and not constants so that the compiler can join them with the literals around
// them, which also lets sizeof measure a joined literal that contains a NUL.
#define F1 "From alice@example.org Thu Mar  7 09:15:02 2024\n"
#define F2 "From bob@example.net Fri Mar  8 10:00:00 2024\n"
#define F3 "From MAILER-DAEMON Sat Mar  9 11:30:00 2024\n"
// 49 bytes with its CRLF. The row with Content-Length 69 adds 6 for "hi\r\n\r\n", 49 for this line
// and 14 for "cut here? no\r\n".
#define F1CR "From alice@example.org Thu Mar  7 09:15:02 2024\r\n"
#define F2CR "From bob@example.net Fri Mar  8 10:00:00 2024\r\n"

// Rows with a usable Content-Length test the direct jump; the others reach the search for "\nFrom
// ". That search starts at the message, after its From_ line, so in F1 F2 the LF before F2 is out
// of reach and F2 becomes body text, while in F1 "\n" F2 the empty line is found and the first
// message is empty. A length of 20 over the 7-byte "hello\n\n" lands 13 bytes into F2, which is no
// boundary, so the search decides there too.
TEST(MboxSplitTest, TrickyMailboxesYieldExactlyTheirMessages) {
  static const struct {
    const char *name;
    // A std::string and not a char pointer, because the row with 8-bit bytes holds a NUL; it
    // passes an explicit length, sizeof less the literal's closing NUL, or the text would stop
    // there.
    std::string data;
    Pieces pieces;
  } cases[] = {
      {"empty mbox", "", {}},
      {"only a From_ line", F1, {{F1, ""}}},
      {"only a From_ line without its newline",
       "From alice@example.org Thu Mar  7 09:15:02 2024",
       {{"From alice@example.org Thu Mar  7 09:15:02 2024", ""}}},
      {"two messages, each followed by the separator line",
       F1 "Subject: a\n\nbody a\n\n" F2 "Subject: b\n\nbody b\n\n",
       {{F1, "Subject: a\n\nbody a\n"}, {F2, "Subject: b\n\nbody b\n"}}},
      {"no separator after the last message",
       F1 "Subject: a\n\nbody a\n\n" F2 "Subject: b\n\nbody b\n",
       {{F1, "Subject: a\n\nbody a\n"}, {F2, "Subject: b\n\nbody b\n"}}},
      {"missing final newline",
       F1 "Subject: a\n\nbody a",
       {{F1, "Subject: a\n\nbody a"}}},
      {"a message ending in empty lines gives up exactly one",
       F1 "Subject: a\n\nbody a\n\n\n\n" F2 "Subject: b\n\nb\n\n\n",
       {{F1, "Subject: a\n\nbody a\n\n\n"}, {F2, "Subject: b\n\nb\n\n"}}},
      {"From_ line in a body without an empty line before it",
       F1 "Subject: a\n\nfirst\n" F2 "still a\n",
       {{F1, "Subject: a\n\nfirst\n" F2 "still a\n"}}},
      {"body line starting with From after an empty line, no date",
       F1 "Subject: a\n\nhello\n\nFrom here on, an unescaped line\n\n" F2
          "Subject: b\n\nb\n",
       {{F1, "Subject: a\n\nhello\n\nFrom here on, an unescaped line\n"},
        {F2, "Subject: b\n\nb\n"}}},
      {">From quoting is kept as it is",
       F1
       "Subject: a\n\nhello\n\n>From bob@example.net Fri Mar  8 10:00:00 2024\n"
       ">>From x\n\n" F2 "Subject: b\n\nb\n",
       {{F1,
         "Subject: a\n\nhello\n\n>From bob@example.net Fri Mar  8 10:00:00 "
         "2024\n"
         ">>From x\n"},
        {F2, "Subject: b\n\nb\n"}}},
      {"unquoted From_ line after an empty line cuts when no Content-Length "
       "says otherwise",
       F1 "Subject: a\n\nhello\n\n" F2 "quoted badly\n",
       {{F1, "Subject: a\n\nhello\n"}, {F2, "quoted badly\n"}}},
      {"consecutive From_ lines: the second is the first's body",
       F1 F2 "x\n",
       {{F1, F2 "x\n"}}},
      {"an empty message between two From_ lines",
       F1 "\n" F2 "Subject: b\n\nb\n",
       {{F1, ""}, {F2, "Subject: b\n\nb\n"}}},
      {"bytes before the first From_ line are a message without one",
       "Subject: stray\n\nstray\n\n" F1 "Subject: a\n\na\n",
       {{"", "Subject: stray\n\nstray\n"}, {F1, "Subject: a\n\na\n"}}},
      {"an empty line before the first From_ line is only a separator",
       "\n" F1 "Subject: a\n\na\n",
       {{F1, "Subject: a\n\na\n"}}},
      {"CRLF line ends",
       F1CR "Subject: a\r\n\r\nbody a\r\n\r\n" F2CR
            "Subject: b\r\n\r\nb\r\n\r\n",
       {{F1CR, "Subject: a\r\n\r\nbody a\r\n"},
        {F2CR, "Subject: b\r\n\r\nb\r\n"}}},
      {"CRLF: a From_ line after a line with text is no cut",
       F1CR "Subject: a\r\n\r\ntext\r\n" F2CR "more\r\n",
       {{F1CR, "Subject: a\r\n\r\ntext\r\n" F2CR "more\r\n"}}},
      {"a lone CR is no empty line",
       F1 "Subject: a\n\ntext\r" F2 "x\n",
       {{F1, "Subject: a\n\ntext\r" F2 "x\n"}}},
      // mboxcl2, as Dovecot writes it: unquoted From_ lines in bodies,
      // Content-Length counting the body without the separator.
      {"Content-Length right: an unquoted From_ line stays in the body",
       F1 "Content-Length: 55\nSubject: a\n\nhello\n\n" F3 "bye\n\n" F2
          "Subject: b\n\nb\n",
       {{F1, "Content-Length: 55\nSubject: a\n\nhello\n\n" F3 "bye\n"},
        {F2, "Subject: b\n\nb\n"}}},
      {"Content-Length right, landing on a From_ line with no empty line",
       F1 "Content-Length: 6\nSubject: a\n\nhello\n" F2 "Subject: b\n\nb\n",
       {{F1, "Content-Length: 6\nSubject: a\n\nhello\n"},
        {F2, "Subject: b\n\nb\n"}}},
      {"Content-Length right, landing on the end of the data",
       F1 "content-length:\t5 \nSubject: a\n\nhello",
       {{F1, "content-length:\t5 \nSubject: a\n\nhello"}}},
      {"Content-Length right, then only the separator",
       F1 "Content-Length: 6\nSubject: a\n\nhello\n\n",
       {{F1, "Content-Length: 6\nSubject: a\n\nhello\n"}}},
      {"Content-Length right with CRLF",
       F1CR "Content-Length: 69\r\n\r\nhi\r\n\r\n" F1CR
            "cut here? no\r\n\r\n" F2CR "x\r\n",
       {{F1CR, "Content-Length: 69\r\n\r\nhi\r\n\r\n" F1CR "cut here? no\r\n"},
        {F2CR, "x\r\n"}}},
      {"Content-Length too short: cut at the From_ lines instead",
       F1 "Content-Length: 3\nSubject: a\n\nhello\n\n" F2 "Subject: b\n\nb\n",
       {{F1, "Content-Length: 3\nSubject: a\n\nhello\n"},
        {F2, "Subject: b\n\nb\n"}}},
      {"Content-Length too long, landing inside the next message",
       F1 "Content-Length: 20\nSubject: a\n\nhello\n\n" F2 "Subject: b\n\nb\n",
       {{F1, "Content-Length: 20\nSubject: a\n\nhello\n"},
        {F2, "Subject: b\n\nb\n"}}},
      {"Content-Length beyond the end of the data",
       F1 "Content-Length: 9999\nSubject: a\n\nhello\n\n" F2
          "Subject: b\n\nb\n",
       {{F1, "Content-Length: 9999\nSubject: a\n\nhello\n"},
        {F2, "Subject: b\n\nb\n"}}},
      {"Content-Length that is no number",
       F1 "Content-Length: 6 bytes\nSubject: a\n\nhello\n" F2 "x\n",
       {{F1, "Content-Length: 6 bytes\nSubject: a\n\nhello\n" F2 "x\n"}}},
      {"Content-Length too large to count",
       F1 "Content-Length: 99999999999999999999\n\nhello\n\n" F2 "x\n",
       {{F1, "Content-Length: 99999999999999999999\n\nhello\n"}, {F2, "x\n"}}},
      {"Content-Length in the body is not looked at",
       F1 "Subject: a\n\nContent-Length: 0\n\n" F2 "x\n",
       {{F1, "Subject: a\n\nContent-Length: 0\n"}, {F2, "x\n"}}},
      {"Content-Length with a header but no body",
       F1 "Content-Length: 0\n",
       {{F1, "Content-Length: 0\n"}}},
      {"8-bit and NUL bytes pass untouched",
       std::string(F1 "Subject: \xe9\n\n\x00\xff\n\n",
                   sizeof(F1 "Subject: \xe9\n\n\x00\xff\n\n") - 1) +
           F2,
       {{F1, std::string("Subject: \xe9\n\n\x00\xff\n",
                         sizeof("Subject: \xe9\n\n\x00\xff\n") - 1)},
        {F2, ""}}},
  };
  for (const auto &c : cases) {
    // Comparing the vectors checks the number and order of the pieces as well as their bytes.
    EXPECT_EQ(split(c.data), c.pieces) << c.name;
  }
}

// Only the separator lines go missing between the pieces and the data.
TEST(MboxSplitTest, PiecesAndSeparatorsAddUpToTheData) {
  // The three messages end in three different ways: the first at the From_ line found by the
  // search, the second where its Content-Length of 4 ends after "xyz\n", the third at the end of
  // the data. Each is followed by an empty line, which the loop below depends on, since it adds
  // one LF per piece.
  std::string data = F1 "Subject: a\n\nbody\n\n" F2
                        "Content-Length: 4\n\nxyz\n\n" F3 "c\r\n\r\n";
  std::string joined;
  for (const auto &[from, message] : split(data))
    joined += from + message + "\n";
  // The last separator was CRLF but comes back as LF, so the expected text is one byte shorter
  // than `data` and is spelled out here. The CRLF after "c" belongs to the message and survives.
  EXPECT_EQ(joined, F1 "Subject: a\n\nbody\n\n" F2
                       "Content-Length: 4\n\nxyz\n\n" F3 "c\r\n\n");
}

// Recognition needs both the exact subject and a state field, in any order, within the header. The
// cases cover both fields together, each one alone, and both placed in the body.
TEST(MboxSplitTest, FolderInternalDataIsRecognised) {
  EXPECT_TRUE(is_folder_internal_data(
      "Date: Thu, 07 Mar 2024 09:15:02 +0000\n"
      "Subject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\n"
      "X-IMAP: 1709802902 0000000003\n\nThis text is part of the internal "
      "format\n"));
  // Field names match in any case, while the subject's value must match exactly once its line end
  // and outer blanks are stripped. "X-IMAPbase:" needs its own comparison because "x-imap:" with
  // the colon is no prefix of it.
  EXPECT_TRUE(
      is_folder_internal_data("subject: DON'T DELETE THIS MESSAGE -- FOLDER "
                              "INTERNAL DATA\r\nX-IMAPbase: 1 2\r\n\r\n"));
  // A user may well send a message with that subject; without the folder
  // state field it is mail.
  EXPECT_FALSE(is_folder_internal_data(
      "Subject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\n\nhi\n"));
  EXPECT_FALSE(is_folder_internal_data("X-IMAP: 1 2\nSubject: hello\n\n"));
  // The header walk stops at the first empty line, so the matching fields below it are never
  // visited.
  EXPECT_FALSE(
      is_folder_internal_data("Subject: hi\n\nSubject: DON'T DELETE THIS "
                              "MESSAGE -- FOLDER INTERNAL DATA\nX-IMAP: 1\n"));
}

}  // namespace
