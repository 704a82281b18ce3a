/*
 * Feeds fields and body chunks to MilterMessage and checks the rebuilt bytes, the size limit and
 * the list of verdict fields; the last test covers milter_recipient_user() alone. message_of()
 * adds the fields first and then the body, the order in which a milter gets them. Where a test
 * runs a table of cases, a failure prints the case's name or input.
 */
#include "brenvok-mail/milter-message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Field {
  const char *name, *value;
};

// The default limit of 1 << 20 bytes is far above these messages, so only the size test needs to
// pass its own.
MilterMessage message_of(const std::vector<Field> &fields,
                         const std::vector<std::string> &body, bool keep_space,
                         long long max_size = 1 << 20) {
  MilterMessage m(max_size);
  for (const Field &f : fields) m.add_field(f.name, f.value, keep_space);
  for (const std::string &chunk : body) m.add_body(chunk);
  return m;
}

// The line end comes from the body first, then from a fold, then defaults to CRLF. In the "CRLF
// body" case the CR and its LF arrive in separate chunks, so it passes only if the line end is
// looked for in the joined body.
TEST(MilterMessageTest, IsRebuiltAsTheFilterCommandWouldReadIt) {
  static const struct {
    const char *name;
    std::vector<Field> fields;
    std::vector<std::string> body;
    bool keep_space;
    std::string bytes;
  } cases[] = {
      {"values with their blanks",
       {{"Subject", " hi"}, {"To", "a@b"}, {"X-Odd", "\t two  "}},
       {"body\r\n"},
       true,
       "Subject: hi\r\nTo:a@b\r\nX-Odd:\t two  \r\n\r\nbody\r\n"},
      {"values without them get one",
       {{"Subject", "hi"}},
       {"body\r\n"},
       false,
       "Subject: hi\r\n\r\nbody\r\n"},
      {"the body's LF is the message's",
       {{"Subject", " hi"}, {"Received", " from a\r\n\tby b"}},
       {"one\n", "two\n"},
       true,
       "Subject: hi\nReceived: from a\n\tby b\n\none\ntwo\n"},
      {"CRLF body, folds made CRLF",
       {{"Received", " from a\n\tby b"}},
       {"one\r", "\ntwo\r\n"},
       true,
       "Received: from a\r\n\tby b\r\n\r\none\r\ntwo\r\n"},
      {"no body: a fold's line end",
       {{"Received", " from a\n by b"}},
       {},
       true,
       "Received: from a\n by b\n\n"},
      {"no line end anywhere: CRLF",
       {{"Subject", " hi"}},
       {"no line end"},
       true,
       "Subject: hi\r\n\r\nno line end"},
      {"no header", {}, {"body\n"}, true, "\nbody\n"},
  };
  for (const auto &c : cases) {
    MilterMessage m = message_of(c.fields, c.body, c.keep_space);
    EXPECT_FALSE(m.too_big()) << c.name;
    EXPECT_EQ(m.bytes(), c.bytes) << c.name;
  }
}

TEST(MilterMessageTest, ABigMessageKeepsOnlyItsSize) {
  // "Subject: hi" + line end, the empty line, a body of 10: 23 bytes.
  static const struct {
    long long max_size;
    bool too_big;
  } cases[] = {{23, false}, {22, true}, {5, true}};
  // A limit of 23 is met exactly and still allowed, while 22 is passed by the last chunk (18 + 5).
  // With 5 the field alone is too much (1 + 12 = 13), yet the body is still counted up to 23.
  for (const auto &c : cases) {
    MilterMessage m =
        message_of({{"Subject", " hi"}}, {"01234", "5678\n"}, true, c.max_size);
    EXPECT_EQ(m.too_big(), c.too_big) << c.max_size;
    EXPECT_EQ(m.size(), 23) << c.max_size;
    EXPECT_EQ(m.bytes().empty(), c.too_big) << c.max_size;
  }
}

// "X-Brenvok " with its trailing blank is a verdict field but has index 1 among its own spelling,
// while the three without the blank share one count whatever their case. "X-Brenvok-Other" and
// "X-Brenvo" differ in length and are left out.
TEST(MilterMessageTest, VerdictFieldsAreNamedWithTheirIndexLastFirst) {
  MilterMessage m = message_of({{"X-Brenvok", " junk"},
                                {"Subject", " hi"},
                                {"x-brenvok", " clean"},
                                {"X-Brenvok-Other", " stays"},
                                {"X-BRENVOK", " junk"},
                                {"X-Brenvok ", " old mail"},
                                {"X-Brenvo", " stays"}},
                               {"body\n"}, true);
  // Order matters in this comparison: removing X-BRENVOK at index 3 first leaves indexes 2 and 1
  // valid.
  std::vector<std::pair<std::string, int>> want = {
      {"X-Brenvok ", 1}, {"X-BRENVOK", 3}, {"x-brenvok", 2}, {"X-Brenvok", 1}};
  EXPECT_EQ(m.verdict_fields(), want);
  EXPECT_TRUE(
      message_of({{"Subject", " hi"}}, {}, true).verdict_fields().empty());
}

// The edge cases are a second "@", which stays in the name because the last one splits, and inputs
// with nothing before the "+" or between the brackets, which give an empty user.
TEST(MilterMessageTest, ARecipientNamesItsLocalPartLowerCased) {
  static const struct {
    const char *recipient, *user;
  } cases[] = {
      {"<alice@example.org>", "alice"},
      {"<Alice+lists@Example.ORG>", "alice"},
      {"bob@example.org", "bob"},
      {"<carol>", "carol"},
      {"<a@b@example.org>", "a@b"},
      {"<+only@example.org>", ""},
      {"<>", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(milter_recipient_user(c.recipient), c.user) << c.recipient;
}

}  // namespace
