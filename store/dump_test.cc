/*
 * Tests the dump text in both directions: escaping and unescaping of tokens, the exact bytes of
 * the line writers, and parse_dump() on good and bad input. The tables of bad input pair a text
 * with the line number and a piece of the message that must come back, and expect_parse() checks
 * each pair. kStatus and kModelLine supply valid lines to put before the part under test, so the
 * expected line numbers depend on how many lines stand in front.
 */
#include "store/dump.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Starts at 1; the zero byte has its own case in the round trip test. b is an int because an
// unsigned char would wrap to 0 and never reach 256.
std::string every_byte() {
  std::string s;
  for (int b = 1; b < 256; b++) s += static_cast<char>(b);
  return s;
}

TEST(DumpEscapeTest, EveryByteStringRoundTrips) {
  // The string with the zero byte gives its length, 10, since a plain literal would end at "nul".
  const std::string cases[] = {
      "",
      "plain",
      "Subject*offer",
      "tab\there",
      "line\nfeed\r",
      "back\\slash",
      "\\x41 is not A",
      std::string("nul\0inside", 10),
      "#hash first",
      "not#first",
      ".status",
      ".status2",
      "caf\xc3\xa9",               // valid UTF-8 stays as it is
      "\xe3\x81\x82\xe3\x81\x84",  // Japanese
      "bad\xff\xfe",               // not UTF-8
      "cut\xe3\x81",               // a sequence cut short
      "\xc0\xaf overlong",
      "\xed\xa0\x80 surrogate",
      every_byte(),
  };
  for (const std::string &token : cases) {
    std::string text = dump_escape(token);
    SCOPED_TRACE(text);
    for (char c : text) {
      // Where char is signed, a byte such as 0xc3 is negative and would fail the comparison with
      // 0x20 without this cast.
      unsigned char b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "raw control byte " << int(b);
    }
    EXPECT_TRUE(g_utf8_validate(text.data(), text.size(), nullptr));
    // The empty token escapes to empty text, which has no first character to check.
    if (!token.empty()) {
      EXPECT_NE(text[0], '#');
    }
    EXPECT_NE(text, ".status");
    std::string back, why;
    // Stops the test on failure, since back would then hold nothing worth comparing.
    ASSERT_TRUE(dump_unescape(text, &back, &why)) << why;
    EXPECT_EQ(back, token);
  }
}

TEST(DumpEscapeTest, WritesTheReadableEscapes) {
  EXPECT_EQ(dump_escape("a\tb\nc\rd\\e"), "a\\tb\\nc\\rd\\\\e");
  EXPECT_EQ(dump_escape(std::string("\x01\x7f", 2)), "\\x01\\x7f");
  EXPECT_EQ(dump_escape("x\xff"), "x\\xff");
  // Reads as \x23 followed by the character 1: the escape takes exactly two hex digits, so the
  // digit after it stays part of the token.
  EXPECT_EQ(dump_escape("#1"), "\\x231");
  EXPECT_EQ(dump_escape(".status"), "\\x2estatus");
  EXPECT_EQ(dump_escape(".model"), "\\x2emodel");
  EXPECT_EQ(dump_escape(".cell"), "\\x2ecell");
  // Only a whole token equal to a marker is escaped, not one that merely begins with it.
  EXPECT_EQ(dump_escape(".cells"), ".cells");
  EXPECT_EQ(dump_escape("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(DumpFormatTest, StatusAndRecordLines) {
  // The braces follow the struct, both word sums and then both learn counts, while the line puts
  // each sum beside its count. Four different numbers make a swapped pair show.
  EXPECT_EQ(dump_status_line({123, 678, 45, 90}),
            ".status\tversion=1\tjunk_words_sum=123\tjunk_learn_count=45\t"
            "clean_words_sum=678\tclean_learn_count=90\n");
  EXPECT_EQ(dump_record_line({"Subject*viagra", 12, 0}),
            "Subject*viagra\t12\t0\n");
}

const char kStatus[] =
    ".status\tversion=1\tjunk_words_sum=3\tjunk_learn_count=1\t"
    "clean_words_sum=2\tclean_learn_count=1\n";

// parse_dump() of text fails on line with message in its words, or, with
// no message, reads it.
void expect_parse(const std::string &text, int line, const char *message) {
  Dump dump;
  DumpError error;
  bool ok = parse_dump(text, &dump, &error);
  // A null message stands for text that must be read; line is then ignored, and the tables put 0
  // there.
  if (message == nullptr) {
    EXPECT_TRUE(ok) << error.message;
    return;
  }
  // ASSERT leaves only this helper, so the caller's loop goes on to its next case.
  ASSERT_FALSE(ok);
  EXPECT_EQ(error.line, line);
  EXPECT_NE(error.message.find(message), std::string::npos) << error.message;
}

TEST(DumpParseTest, ReadsWhatIsWritten) {
  // In "a\\tb\t1\t2" the first \\t is an escape inside the token and the later ones are real tabs.
  // The comment and the empty line must leave no record, and the record with nothing before its
  // tab is the empty token.
  std::string text = std::string(kDumpHeader) + "\n" + kStatus +
                     "# a comment\n\n" + "a\\tb\t1\t2\n" + "\t2\t0\n" +
                     "last\t0\t0";  // no final line feed
  Dump dump;
  DumpError error;
  ASSERT_TRUE(parse_dump(text, &dump, &error)) << error.line << error.message;
  EXPECT_EQ(dump.counters, (XFilterBayesLearnStatus{3, 2, 1, 1}));
  ASSERT_EQ(dump.records.size(), 3u);
  EXPECT_EQ(dump.records[0], (DumpRecord{"a\tb", 1, 2}));
  EXPECT_EQ(dump.records[1], (DumpRecord{"", 2, 0}));
  EXPECT_EQ(dump.records[2], (DumpRecord{"last", 0, 0}));
}

TEST(DumpParseTest, RejectsMalformedLinesWithTheirNumber) {
  const std::string head = std::string(kDumpHeader) + "\n" + kStatus;
  static const struct {
    const char *body;  // after the header and status lines
    int line;
    const char *message;
  } cases[] = {
      {"a\t1\n", 3, "found 2 fields"},
      {"a\t1\t2\t3\n", 3, "found 4 fields"},
      {"ok\t1\t1\nb\t-1\t0\n", 4, "junk negative count \"-1\""},
      {"b\t0\t2147483648\n", 3,
       "clean count \"2147483648\" is beyond 2147483647"},
      {"b\t2147483647\t0\n", 0, nullptr},  // the largest count is fine
      {"b\t1x\t0\n", 3, "is not a number"},
      {"b\t+1\t0\n", 3, "is not a number"},
      {"b\t\t0\n", 3, "junk missing count"},
      {"b\t 1\t0\n", 3, "is not a number"},
      {"b\t1\t0\r\n", 3, "is not a number"},
      {"b\\q\t1\t0\n", 3, "unknown escape"},
      {"b\\x4\t1\t0\n", 3, "two hex digits"},
      {"b\\\t1\t0\n", 3, "unknown escape"},
      {"b\x01\t1\t0\n", 3, "unescaped control byte"},
      {"b\xff\t1\t0\n", 3, "not UTF-8"},
      {"x\t1\t0\n\ny\t1\t1\nx\t0\t1\n", 6,
       "token given twice (first on line 3)"},
      {"x\t1\t0\n.status\tversion=1\n", 4, "a second .status line"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    expect_parse(head + c.body, c.line, c.message);
  }
}

TEST(DumpParseTest, RejectsBadHeadersAndStatusLines) {
  static const struct {
    const char *text;
    int line;
    const char *message;
  } cases[] = {
      {"", 0, "empty input"},
      {"token\t1\t2\n", 1, "not a brenvok dump"},
      {"# brenvok-dump 3\n", 1, "version \"3\" is not supported"},
      {"# brenvok-dump 1\n", 1, "no .status line"},
      {"# brenvok-dump 1\na\t1\t1\n", 2, "token before the .status line"},
      {"# brenvok-dump 1\n.status\tversion=1\tjunk_words_sum=1\n", 2,
       "junk_learn_count missing"},
      {"# brenvok-dump "
       "1\n.status\tversion=2\tjunk_words_sum=0\tjunk_learn_count=0"
       "\tclean_words_sum=0\tclean_learn_count=0\n",
       2, "status version 2 is not 1"},
      {"# brenvok-dump "
       "1\n.status\tversion=1\tjunk_words_sum=-5\tjunk_learn_count=0"
       "\tclean_words_sum=0\tclean_learn_count=0\n",
       2, "junk_words_sum: negative count"},
      {"# brenvok-dump "
       "1\n.status\tversion=1\tjunk_words_sum=1\tjunk_words_sum=1\n",
       2, "junk_words_sum given twice"},
      {"# brenvok-dump 1\n.status\tversion=1\tspam=1\n", 2,
       "unknown status field \"spam=1\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    expect_parse(c.text, c.line, c.message);
  }
}

const char kModelLine[] =
    ".model\tformat=1\ttable_bits=20\tfeatures=1\tjunk_learned=7\t"
    "clean_learned=9\n";

TEST(DumpFormatTest, ModelAndCellLines) {
  DumpModel model;
  model.junk_learned = 7;
  model.clean_learned = 9;
  // The first three values come from the program's constants, so this fails once one of them
  // changes and kModelLine does not.
  EXPECT_EQ(dump_model_line(model), kModelLine);
  // 0.05 has no exact float; nine digits show the nearest one, while 1.5 is exact and stays short.
  EXPECT_EQ(dump_cell_line({12, 0.05f, 1.5f}),
            ".cell\t12\t0.0500000007\t1.5\n");
  EXPECT_EQ(dump_cell_line({1048575, -3e-8f, 0}),
            ".cell\t1048575\t-2.99999989e-08\t0\n");
}

TEST(DumpParseTest, CellsGiveBackEveryFloatExactly) {
  std::string text = std::string(kDumpHeaderWithModel) + "\n" + kStatus +
                     kModelLine + "tok\t1\t0\n";
  std::vector<DumpCell> cells;
  // Floats of every exponent, the smallest ones included, and the largest.
  uint32_t bits = 1;
  for (uint32_t b = 0; b < 2000; b++) {
    // Unsigned arithmetic wraps modulo 2^32, so each run tests the same sequence.
    bits = bits * 1664525u + 1013904223u;
    float w, g;
    // The mask clears bit 23, the lowest exponent bit. Infinities and NaNs have all eight exponent
    // bits set, so neither can appear.
    uint32_t wb = bits & 0xff7fffffu;  // never an infinity or NaN
    // Also clears the sign bit, as parse_cell_line() refuses a sum below zero.
    uint32_t gb = (bits >> 3) & 0x7f7fffffu;
    memcpy(&w, &wb, 4);
    memcpy(&g, &gb, 4);
    // Steps of 500 keep the buckets increasing and end at 999500, below the last bucket, 1048575,
    // which is added next.
    cells.push_back({b * 500, w, g});
  }
  // The largest finite float as weight and the smallest positive one as sum.
  cells.push_back({1048575, 3.40282347e38f, 1.4e-45f});
  for (const DumpCell &c : cells) text += dump_cell_line(c);
  Dump dump;
  DumpError error;
  ASSERT_TRUE(parse_dump(text, &dump, &error)) << error.line << error.message;
  EXPECT_TRUE(dump.model.present);
  EXPECT_EQ(dump.model.junk_learned, 7u);
  EXPECT_EQ(dump.model.clean_learned, 9u);
  ASSERT_EQ(dump.model.cells.size(), cells.size());
  // Compares bytes, because == would take 0 and -0 for the same value. The three four-byte members
  // leave no padding to disturb the comparison.
  for (size_t i = 0; i < cells.size(); i++)
    EXPECT_EQ(memcmp(&dump.model.cells[i], &cells[i], sizeof(DumpCell)), 0)
        << dump_cell_line(cells[i]);
  ASSERT_EQ(dump.records.size(), 1u);
}

TEST(DumpParseTest, ModelLinesAreTokensInVersionOne) {
  // A store dumped before models were dumped may hold such tokens.
  std::string text =
      std::string(kDumpHeader) + "\n" + kStatus + ".cell\t1\t2\n.model\t3\t0\n";
  Dump dump;
  DumpError error;
  ASSERT_TRUE(parse_dump(text, &dump, &error)) << error.message;
  EXPECT_FALSE(dump.model.present);
  // Under the version 1 header both lines have the three fields of a record and are read as
  // tokens.
  ASSERT_EQ(dump.records.size(), 2u);
  EXPECT_EQ(dump.records[0], (DumpRecord{".cell", 1, 2}));
  EXPECT_EQ(dump.records[1], (DumpRecord{".model", 3, 0}));
}

TEST(DumpParseTest, RejectsBadModelsWithTheirLine) {
  const std::string head = std::string(kDumpHeaderWithModel) + "\n" + kStatus;
  static const struct {
    const char *body;  // after the header and status lines
    int line;
    const char *message;
  } cases[] = {
      {"", 2, "no .model line"},
      {"a\t1\t1\n", 3, "no .model line after the .status line"},
      {".model\tformat=1\ttable_bits=20\tfeatures=1\tjunk_learned=1\n", 3,
       "model field clean_learned missing"},
      {".model\tformat=2\ttable_bits=20\tfeatures=1\tjunk_learned=0\t"
       "clean_learned=0\n",
       3, "a model of format 2: this program reads format 1"},
      {".model\tformat=1\ttable_bits=22\tfeatures=1\tjunk_learned=0\t"
       "clean_learned=0\n",
       3, "a model of 22 table bits: this program's table has 20"},
      {".model\tformat=1\ttable_bits=20\tfeatures=3\tjunk_learned=0\t"
       "clean_learned=0\n",
       3, "feature set 3: this program makes feature set 1"},
      {".model\tformat=1\ttable_bits=20\tfeatures=1\tjunk_learned=-1\t"
       "clean_learned=0\n",
       3, "junk_learned: \"-1\" is not a number"},
      {".model\tformat=1\ttable_bits=20\tfeatures=1\tjunk_learned=0\t"
       "clean_learned=18446744073709551616\n",
       3, "is not a number"},
      {".model\tformat=1\ttable_bits=20\tfeatures=1\tjunk_learned=0\t"
       "clean_learned=18446744073709551615\n",
       0, nullptr},
      {".model\tformat=1\ttable_bits=20\tfeatures=1\tjunk_learned=0\t"
       "clean_learned=0\tbias=1\n",
       3, "unknown model field \"bias=1\""},
      {"MODEL.model\tformat=1\n", 4, "a second .model line"},
      {"MODELa\t1\t1\n.model\tformat=1\n", 5, "a second .model line"},
      {"MODEL.cell\t3\t0.5\t0.25\n.cell\t3\t0.5\t0.25\n", 5,
       "bucket 3 after bucket 3: cells go by increasing bucket"},
      {"MODEL.cell\t1048576\t0\t0\n", 4,
       "bucket \"1048576\" is not one of 0 to 1048575"},
      {"MODEL.cell\t-1\t0\t0\n", 4, "is not one of 0 to 1048575"},
      {"MODEL.cell\t1\tnan\t0\n", 4, "weight \"nan\" is not a finite number"},
      {"MODEL.cell\t1\tinf\t0\n", 4, "is not a finite number"},
      {"MODEL.cell\t1\t1e39\t0\n", 4, "is not a finite number"},
      {"MODEL.cell\t1\t0.5x\t0\n", 4, "is not a finite number"},
      {"MODEL.cell\t1\t 0.5\t0\n", 4, "is not a finite number"},
      {"MODEL.cell\t1\t0.5\t-0.25\n", 4,
       "sum \"-0.25\" is not a finite number of at least 0"},
      {"MODEL.cell\t1\t0.5\n", 4, "found 3 fields"},
      {"MODEL.cell\t1\t0.5\t1\na\t1\t1\n", 5,
       "token after the first .cell line"},
      {"MODELa\t1\t1\n.cell\t0\t-0.5\t1\n.cell\t1048575\t1\t2\n", 0, nullptr},
  };
  for (const auto &c : cases) {
    std::string body = c.body;
    // Drops the five letters of MODEL: "MODELa\t1\t1" becomes the model line and then the record
    // of a.
    if (body.starts_with("MODEL")) body = kModelLine + body.substr(5);
    SCOPED_TRACE(body);
    expect_parse(head + body, c.line, c.message);
  }
}

}  // namespace
