/*
 * Checks the header reader on literal messages, written to temporary files or handed over as
 * bytes, and its text and date helpers on tables of cases. Small functions turn a run of fields,
 * an id list or a whole descriptor into strings, so that one comparison covers it and a failure
 * shows the differing text. The date tests set the time zone themselves, because a date without a
 * zone is read as local time. The instant 1797304364 recurs in them, written in many zones and
 * forms.
 */
#include "mail/procheader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mail/testutil.h"

namespace {

// The file object is gone when this returns; the text fields of the descriptor are copies, so the
// caller can still look at them.
MsgInfoPtr parse(const std::string &text, bool full = true) {
  MessageFile file(text);
  return MsgInfoPtr(procheader_parse_file(file.path().c_str(), 0, 0, full));
}

std::vector<std::string> ids(GSList *list) {
  std::vector<std::string> out;
  for (GSList *l = list; l != nullptr; l = l->next)
    out.push_back(static_cast<const char *>(l->data));
  return out;
}

// Reads every field of text with table; returns "index:buf" per field.
std::vector<std::string> fields(const std::string &text,
                                const KnownHeader *table) {
  MessageFile file(text);
  FILE *fp = fopen(file.path().c_str(), "rb");
  std::vector<std::string> out;
  char buf[kHeaderBufferSize];
  int index;
  while ((index = procheader_read_field(buf, sizeof(buf), fp, table)) != -1)
    out.push_back(std::to_string(index) + ":" + buf);
  fclose(fp);
  return out;
}

// Mixes joined and folded fields; the row numbers 0, 1 and 2 are the prefixes to expect in the
// strings from fields().
const KnownHeader kTable[] = {{"Subject:", true},
                              {"References:", false},
                              {"X-Long:", true},
                              {nullptr, false}};

// X-Other is in no row, so it vanishes together with its continuation, and the last Subject lies
// behind the empty line. References keeps its "\r\n\t", while each break in the first Subject
// becomes one space.
TEST(ReadFieldTest, UnfoldingFoldingAndSkipping) {
  EXPECT_EQ(fields("Subject: a\r\n  b\r\n\tc\r\nReferences: <1>\r\n\t<2>\r\n"
                   "X-Other: no\r\n  continued\r\nSubject: again\r\n\r\n"
                   "Subject: body\r\n",
                   kTable),
            (std::vector<std::string>{"0:Subject: a b c",
                                      "1:References: <1>\r\n\t<2>",
                                      "0:Subject: again"}));
  // A blank continuation line adds nothing; the block may end at the end of
  // the file; names match in any case.
  EXPECT_EQ(fields("subject: x\n \ny\nREFERENCES: <3>", kTable),
            (std::vector<std::string>{"0:subject: x", "1:REFERENCES: <3>"}));
  EXPECT_EQ(fields("\nSubject: after the block\n", kTable),
            (std::vector<std::string>{}));
}

TEST(ReadFieldTest, OverlongFieldsAreCutWithoutOverflow) {
  // The leftover pieces of the long line start with the first letter of "X-Long:", so they pass
  // the quick letter test and have to be refused by the full name comparison.
  std::string big(20000, 'x');
  std::vector<std::string> got =
      fields("X-Long: " + big + "\n " + big + "\nSubject: s\n", kTable);
  ASSERT_GE(got.size(), 1u);
  // Two characters for "2:" and 8191 for the text, since the 8192-byte buffer also holds the NUL.
  EXPECT_EQ(got[0].size(), 2u + 8191u);
  EXPECT_EQ(got.back(), "0:Subject: s");

  // Here the lines are short and the limit is met while joining: 9 bytes and 3000 pieces of 10
  // would make 30009. The field after them must still be found.
  std::string line = "X-Long: a";
  std::string text = line;
  for (int i = 0; i < 3000; i++) text += "\n continued";
  got = fields(text + "\nSubject: s\n", kTable);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_LE(got[0].size(), 2u + 8191u);
  EXPECT_EQ(got[1], "0:Subject: s");
}

TEST(ParseHeaderTest, DescriptorFields) {
  MsgInfoPtr m = parse(
      "From: \"Doe, Jane\" <jane@example.org>\n"
      "From: second@example.org\n"
      "To: a@example.org\n"
      "To: b@example.org,\n c@example.org\n"
      "Cc: d@example.org\n"
      "Newsgroups: comp.mail\n"
      "Newsgroups: comp.lang\n"
      "Subject: first\n"
      "Subject: second\n"
      "Message-Id: < id-1 @example.org >\n"
      "References: <r1@x> <r2@x>\n"
      "Date: Tue, 15 Dec 2026 03:12:44 +0000\n"
      "X-Face: abc\n"
      "\n"
      "Subject: in the body\n");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->from, "\"Doe, Jane\" <jane@example.org>");
  EXPECT_STREQ(m->from_name, "Doe, Jane");
  EXPECT_STREQ(m->to, "a@example.org, b@example.org, c@example.org");
  EXPECT_STREQ(m->cc, "d@example.org");
  EXPECT_STREQ(m->newsgroups, "comp.mail,comp.lang");
  EXPECT_STREQ(m->subject, "first");
  EXPECT_STREQ(m->message_id, "id-1@example.org");
  // Ids are put in front one by one, so the last one written comes first. With no In-Reply-To in
  // the message, in_reply_to is taken from that head.
  EXPECT_EQ(ids(m->references), (std::vector<std::string>{"r2@x", "r1@x"}));
  EXPECT_STREQ(m->in_reply_to, "r2@x");
  EXPECT_STREQ(m->date, "Tue, 15 Dec 2026 03:12:44 +0000");
  EXPECT_EQ(m->date_time, 1797304364);
  EXPECT_STREQ(m->x_face, "abc");
  EXPECT_GT(m->size, 0);

  // With full false, Cc and X-Face are not in the table and are skipped like unknown fields.
  MsgInfoPtr brief = parse("Cc: x@y\nX-Face: f\nSubject: s\n", false);
  EXPECT_EQ(brief->cc, nullptr);
  EXPECT_EQ(brief->x_face, nullptr);
  EXPECT_STREQ(brief->subject, "s");
}

TEST(ParseHeaderTest, InReplyToAndFlags) {
  MsgInfoPtr m = parse(
      "In-Reply-To: (comment <no@x>) <a@x> <b@x>\n"
      "Content-Type: multipart/mixed; boundary=b\n"
      "Seen: yes\n");
  // no@x sits in a comment, which is removed first; of the two ids left, the last is taken.
  EXPECT_STREQ(m->in_reply_to, "b@x");
  EXPECT_EQ(m->temporary_flags & kMsgMultipart, kMsgMultipart);
  MessageFile file("Seen: yes\n");
  MsgInfoPtr seen(procheader_parse_file(file.path().c_str(), 7, 1, true));
  // The Seen field clears the two lowest bits, so 7 becomes 4, and the temporary flag passes
  // through.
  EXPECT_EQ(seen->permanent_flags, 4u);
  EXPECT_EQ(seen->temporary_flags, 1u);
}

TEST(ParseHeaderTest, DecodingUsesTheFirstNonMultipartCharset) {
  MsgInfoPtr m = parse(
      "Content-Type: multipart/alternative; charset=koi8-r; boundary=x\n"
      "Content-Type: text/plain; charset=\"iso-8859-1\" (latin)\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "Subject: caf\xE9 =?UTF-8?Q?cr=C3=A8me?=\n"
      "From: Ren\xE9 <r@x>\n"
      "To: tab\there\n");
  // The byte 0xE9 is é in ISO-8859-1, named by the second Content-Type: the multipart one is
  // passed over and the third comes too late. The encoded word brings its own charset, UTF-8.
  EXPECT_STREQ(m->subject, "café crème");
  EXPECT_STREQ(m->from, "René <r@x>");
  EXPECT_STREQ(m->from_name, "René");
  EXPECT_STREQ(m->to, "tab here");
}

TEST(ParseHeaderTest, FilesThatAreNoMessages) {
  ScopedTempDir dir;
  EXPECT_EQ(procheader_parse_file(dir.path().c_str(), 0, 0, true), nullptr);
  // Starts after the directory case, so the text checked below belongs to the missing file alone.
  StreamCapture err(stderr);
  EXPECT_EQ(procheader_parse_file(dir.file("missing").c_str(), 0, 0, true),
            nullptr);
  EXPECT_EQ(err.text(),
            dir.file("missing") + ": stat: No such file or directory\n");
  // An empty file still gives a descriptor, just one with its fields unset.
  MsgInfoPtr empty = parse("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->subject, nullptr);
}

// Every field of a descriptor as text, for comparing two of them.
std::vector<std::string> descriptor(const MsgInfo *m) {
  // NULL becomes "(null)", so an absent field does not compare equal to an empty one. mtime and
  // file_path are not in the list; the test below checks them separately.
  std::vector<std::string> out;
  for (const char *text :
       {m->from_name, m->date, m->from, m->to, m->cc, m->newsgroups, m->subject,
        m->message_id, m->in_reply_to, m->x_face})
    out.push_back(text != nullptr ? text : "(null)");
  for (const std::string &id : ids(m->references)) out.push_back("ref " + id);
  out.push_back(
      std::to_string(m->date_time) + " " + std::to_string(m->permanent_flags) +
      " " + std::to_string(m->temporary_flags) + " " + std::to_string(m->size));
  return out;
}

TEST(ParseBytesTest, GivesTheDescriptorTheSameFileGivesAndKeepsTheBytes) {
  const std::string header =
      "From: =?UTF-8?Q?Ren=C3=A9?= <r@x.test>\nTo: a@x.test,\n b@x.test\n"
      "Cc: c@x.test\nNewsgroups: comp.mail\nSubject: =?ISO-8859-1?Q?caf=E9?=\n"
      "Message-Id: <1@x>\nReferences: <0@x> <00@x>\nX-Face: f\n"
      "Date: Tue, 15 Dec 2026 03:12:44 +0000\nSeen: yes\n"
      "Content-Type: multipart/mixed; boundary=b\n\n";
  // The explicit length 22 keeps what follows the inner NUL, where a plain C string would stop,
  // and takes in the literal's closing NUL too. The other two cases have no empty line, so their
  // header blocks end with the stream.
  const std::string cases[] = {
      header + std::string("body\0with a NUL byte\n", 22),
      "",
      "Subject: no body and no line end",
  };
  for (const std::string &text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    MessageFile file(text);
    MsgInfoPtr from_file(
        procheader_parse_file(file.path().c_str(), 7, 1, true));
    GBytes *bytes = g_bytes_new(text.data(), text.size());
    MsgInfoPtr from_bytes(procheader_parse_bytes(bytes, 7, 1, true));
    g_bytes_unref(bytes);  // the descriptor holds its own reference
    ASSERT_NE(from_file, nullptr);
    ASSERT_NE(from_bytes, nullptr);
    EXPECT_EQ(descriptor(from_bytes.get()), descriptor(from_file.get()));
    EXPECT_EQ(from_bytes->size, static_cast<gint32>(text.size()));
    EXPECT_EQ(from_bytes->mtime, 0);
    EXPECT_EQ(from_bytes->file_path, nullptr);
    // Without a file, every open reads the bytes.
    for (int i = 0; i < 2; i++) {
      FILE *fp = procmsg_open_message(from_bytes.get());
      ASSERT_NE(fp, nullptr);
      EXPECT_EQ(drain(fp), text);
    }
  }
}

TEST(ParseBytesTest, NullBytesAndADescriptorWithNeitherFileNorBytes) {
  LogCapture log;
  EXPECT_EQ(procheader_parse_bytes(nullptr, 0, 0, true), nullptr);
  MsgInfoPtr nothing(g_new0(MsgInfo, 1));
  EXPECT_EQ(procmsg_open_message(nothing.get()), nullptr);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "procheader_parse_bytes: assertion 'bytes != NULL' failed",
                "procmsg_open_message: assertion 'file != NULL' failed"}));
}

TEST(DisplayNameTest, Cases) {
  // Backslash escapes are undone in quoted phrases and in comments. The last row has neither a
  // name nor an address in its brackets, so the whole text comes back.
  static const struct {
    const char *address;
    const char *name;
  } cases[] = {
      {"\"Doe, Jane\" <jane@x>", "Doe, Jane"},
      {"\"Say \\\"hi\\\"\" <a@x>", "Say \"hi\""},
      {"Jane Doe <jane@x>", "Jane Doe"},
      {"<jane@x>", "jane@x"},
      {"jane@x (Jane Doe)", "Jane Doe"},
      {"jane@x (Jane \\(J\\) Doe)", "Jane (J) Doe"},
      {"jane@x", "jane@x"},
      {"\"\" <>", "\"\" <>"},
  };
  for (const auto &c : cases) {
    char *name = procheader_extract_display_name(c.address);
    EXPECT_STREQ(name, c.name) << c.address;
    g_free(name);
  }
}

class DateTest : public testing::Test {
 protected:
  void SetUp() override { set_tz("UTC0"); }
  // Undoes a zone set by a test, so that it does not carry over into tests that run later.
  void TearDown() override { set_tz("UTC0"); }
  static void set_tz(const char *tz) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed variable; localtime_r() need not look at it by
    // itself.
    tzset();
  }
};

TEST_F(DateTest, EveryPatternInUtc) {
  // The numbers mark the patterns in the order they are tried. Rows without seconds expect 44
  // less, and "04:12:44 N" equals "03:12:44 Z" because N counts as one hour ahead.
  static const struct {
    const char *text;
    time_t time;
  } cases[] = {
      {"Tue, 15 Dec 2026 03:12:44 +0000", 1797304364},  // 1
      {"Tue,15 Dec 2026 03:12:44 +0000", 1797304364},   // 2
      {"15 Dec 2026 03:12:44 +0000", 1797304364},       // 3
      {"Tue, 15 Dec 2026 03:12:44", 1797304364},        // 4
      {"15 Dec 2026 03:12:44", 1797304364},             // 5
      {"Tue, 15 Dec 2026 03:12 +0000", 1797304320},     // 6
      {"15 Dec 2026 03:12 GMT", 1797304320},            // 7
      {"Tue, 15 Dec 2026 03:12", 1797304320},           // 8
      {"15 Dec 2026 03:12", 1797304320},                // 9
      {"Tue, 15 Dec 2026 12:12:44 +0900", 1797304364},
      {"Mon, 14 Dec 2026 22:12:44 -0500", 1797304364},
      {"Mon, 14 Dec 2026 22:12:44 EST", 1797304364},
      {"Mon, 14 Dec 2026 23:12:44 EDT", 1797304364},
      {"Mon, 14 Dec 2026 19:12:44 PST", 1797304364},
      {"Tue, 15 Dec 2026 03:12:44 UT", 1797304364},
      {"Tue, 15 Dec 2026 03:12:44 Z", 1797304364},
      {"Tue, 15 Dec 2026 04:12:44 N", 1797304364},
      {"Tue, 15 Dec 2026 02:12:44 A", 1797304364},
      {"1 Jan 01 00:00:00 GMT", 978307200},   // 01 is 2001
      {"1 Jan 49 00:00:00 GMT", 2493072000},  // 49 is 2049
      {"1 Jan 50 00:00:00 GMT", -631152000},  // 50 is 1950
      {"1 Jan 99 00:00:00 GMT", 915148800},
      {"1 Jan 100 00:00:00 GMT", 946684800},  // 100 is 2000
      {"not a date", 0},
      {"", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(procheader_parse_date(nullptr, c.text, 0), c.time) << c.text;
  }
}

TEST_F(DateTest, UnknownZonesAreLocalTime) {
  // The sign in TZ strings is reversed: JST-9 is nine hours ahead of UTC, so 12:12:44 local time
  // is 03:12:44 UTC.
  set_tz("JST-9");
  time_t local = procheader_parse_date(nullptr, "15 Dec 2026 12:12:44", 0);
  EXPECT_EQ(local, 1797304364);
  // XYZZY is long enough for the table of zone names but not in it, and AB is too short for it;
  // both give no offset.
  EXPECT_EQ(procheader_parse_date(nullptr, "15 Dec 2026 12:12:44 XYZZY", 0),
            local);
  EXPECT_EQ(procheader_parse_date(nullptr, "15 Dec 2026 12:12:44 AB", 0),
            local);
  EXPECT_EQ(procheader_parse_date(nullptr, "15 Dec 2026 03:12:44 +0000", 0),
            1797304364);
  EXPECT_EQ(tzoffset_sec(local), 9 * 3600);
  char out[64];
  procheader_parse_date(out, "15 Dec 2026 03:12:44 GMT", sizeof(out));
  EXPECT_STREQ(out, "26/12/15(Tue) 12:12");
  // A len of 4 leaves room for three bytes of the unparsed text and the NUL.
  procheader_parse_date(out, "garbage", 4);
  EXPECT_STREQ(out, "gar");
}

TEST_F(DateTest, ZoneTokens) {
  // "gmt" is unknown while "pdt" is found, because the UT and GM test minds case and the name
  // table does not. "ESTX" matches by its first three letters, and J, Z and "a" fall through to
  // zero.
  static const struct {
    const char *zone;
    int seconds;
  } cases[] = {
      {"+0900", 32400}, {"-0130", -5400}, {"GMT", 0},       {"UTC", 0},
      {"UT", 0},        {"gmt", -1},      {"PST", -28800},  {"pdt", -25200},
      {"MST", -25200},  {"MDT", -21600},  {"CST", -21600},  {"CDT", -18000},
      {"EST", -18000},  {"EDT", -14400},  {"ESTX", -18000}, {"XYZ", -1},
      {"A", -3600},     {"I", -32400},    {"K", -36000},    {"M", -43200},
      {"N", 3600},      {"Y", 43200},     {"Z", 0},         {"J", 0},
      {"a", 0},         {"AB", -1},       {"", -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tzname_offset_sec(c.zone), c.seconds) << c.zone;
  }
}

TEST(CollectMessageIdsTest, EachBracketedIdGoesToTheFrontUntilAnOpenBracket) {
  // An empty "<>" gives no entry, and "<d@x" without its ">" ends the search.
  static const struct {
    const char *value;
    std::vector<std::string> ids;  // newest first
  } cases[] = {
      {"<a@x> <b@x>", {"b@x", "a@x"}},
      {"< spaced@x >\t<>", {"spaced@x"}},
      {"text <c@x> more <d@x", {"c@x"}},
      {"no ids here", {}},
      {"", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    GSList *list = collect_message_ids(nullptr, c.value);
    std::vector<std::string> got;
    for (GSList *l = list; l != nullptr; l = l->next)
      got.push_back(static_cast<const char *>(l->data));
    g_slist_free_full(list, g_free);
    EXPECT_EQ(got, c.ids);
  }
  // New ids go in front of those already there.
  GSList *list = g_slist_prepend(nullptr, g_strdup("old@x"));
  // The call builds on the list it is given and returns the new head, so the result has to be
  // stored back.
  list = collect_message_ids(list, "<new@x>");
  ASSERT_EQ(g_slist_length(list), 2u);
  EXPECT_STREQ(static_cast<const char *>(list->data), "new@x");
  g_slist_free_full(list, g_free);
}

}  // namespace
