/*
 * Checks the structured header value parser through its public functions, mostly with tables of
 * inputs and the exact results expected. The helper parse() turns the C set into plain C++ values
 * and frees it, so that tests can compare whole parameter lists, order included. Malformed
 * sections are checked from two sides: the parameters that remain and the one warning logged. The
 * last test feeds very long or broken values, and its final calls have no expected result and need
 * only return.
 */
#include "mail/mime-params.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/testutil.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
  std::string value;
  Params params;
};

// Copies each text into a std::string before the set is freed, so the result owns its data. The
// parser must fill in the value and each name and text, because a std::string cannot be built from
// NULL.
Parsed parse(const std::string &text) {
  MimeParameterSet *set = procmime_parse_mime_parameter(text.c_str());
  Parsed p{set->value, {}};
  for (GSList *l = set->parameters; l != nullptr; l = l->next) {
    auto *param = static_cast<MimeParameter *>(l->data);
    p.params.emplace_back(param->name, param->value);
  }
  procmime_free_parameters(set);
  return p;
}

// An item without "=" ends the list, so "broken" also costs c=3, while empty items between
// semicolons are skipped. Continuation pieces are joined as bytes before conversion: with "*1*="
// the %A9 is decoded and C3 A9 becomes "é", but with "*1=" it stays literal and the lone C3 comes
// out as "_".
TEST(MimeParametersTest, Parsing) {
  static const struct {
    std::string in;
    std::string value;
    Params params;
  } cases[] = {
      {"  text/plain  ", "text/plain", {}},
      {"text/plain; charset=us-ascii", "text/plain", {{"charset", "us-ascii"}}},
      {"text/plain;charset=\"UTF-8\"", "text/plain", {{"charset", "UTF-8"}}},
      {"a; name=\"x;y.txt\"; b=2", "a", {{"name", "x;y.txt"}, {"b", "2"}}},
      {"a; b = 1 ;c=2", "a", {{"b", "1"}, {"c", "2"}}},
      {"a; b=1; broken; c=3", "a", {{"b", "1"}}},
      {"a;;; b=1;", "a", {{"b", "1"}}},
      {"a; b=1\r\n\tc=2", "a", {{"b", "1"}, {"c", "2"}}},
      {"a; b=\"open", "a", {{"b", "\"open"}}},
      {"a; b=", "a", {{"b", ""}}},
      // RFC 2231: charset-tagged, language, continuations.
      {"attachment; filename*=UTF-8''caf%C3%A9.txt",
       "attachment",
       {{"filename", "café.txt"}}},
      {"attachment; filename*=iso-8859-1'en'caf%E9",
       "attachment",
       {{"filename", "café"}}},
      {"a; filename*0*=UTF-8''caf%C3; filename*1=%A9.txt",
       "a",
       {{"filename", "caf_%A9.txt"}}},  // joined raw, then converted
      {"a; filename*0*=UTF-8''caf%C3; filename*1*=%A9.txt",
       "a",
       {{"filename", "café.txt"}}},
      {"a; title*0=\"one \"; title*1=two; x=y",
       "a",
       {{"title", "one two"}, {"x", "y"}}},
      {"a; t*=%zz%4", "a", {{"t", "zz4"}}},
      // RFC 2047 words are decoded in name and filename only.
      {"a; name=\"=?UTF-8?Q?caf=C3=A9?=\"; other=\"=?UTF-8?Q?x?=\"",
       "a",
       {{"name", "café"}, {"other", "=?UTF-8?Q?x?="}}},
      {"a; FileName==?UTF-8?B?Y2Fmw6k=?=", "a", {{"FileName", "café"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    Parsed p = parse(c.in);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.params, c.params);
  }
}

// Sections must start at 0 and rise by one: f*0 then f*2 keeps "one" and never reaches g=1. In the
// last case g*1 cannot continue f, yet the value gathered for f is still stored.
TEST(MimeParametersTest, BadSectionsStopWithAWarningAndKeepWhatWasCollected) {
  static const struct {
    std::string in;
    Params params;
    std::string warning;
  } cases[] = {
      {"a; f*0=one; f*2=three; g=1", {{"f", "one"}}, "invalid count"},
      {"a; f*1=one", {}, "invalid count"},
      {"a; b=1; f*x=2", {{"b", "1"}}, "invalid name"},
      {"a; f*0=one; g*1=two", {{"f", "one"}}, "mismatch parameter name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    // A new capture for each case, made before the parse, keeps the count below to this input's
    // own warning.
    LogCapture log;
    EXPECT_EQ(parse(c.in).params, c.params);
    // Ends the test on a wrong count, since the next lines index entry 0.
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].domain, "Brenvok");
    EXPECT_EQ(log.entries()[0].message, "procmime_parse_mime_parameter(): " +
                                            c.warning + ": " + c.in + "\n");
  }
}

// The first charset wins over the later CHARSET, whose name matches despite its case, and the ";"
// inside the quoted boundary does not split it.
TEST(MimeParametersTest, SplitContentType) {
  char *type = nullptr, *charset = nullptr, *name = nullptr,
       *boundary = nullptr;
  procmime_split_content_type(
      "multipart/mixed; charset=\"utf-8\" (a comment); CHARSET=latin1; "
      "boundary=\"==b;1==\"; name=x.txt",
      &type, &charset, &name, &boundary);
  EXPECT_STREQ(type, "multipart/mixed");
  EXPECT_STREQ(charset, "utf-8");
  EXPECT_STREQ(name, "x.txt");
  EXPECT_STREQ(boundary, "==b;1==");
  g_free(type);
  g_free(charset);
  g_free(name);
  g_free(boundary);

  // Starts as NULL because an absent parameter must leave its output as it was.
  char *untouched = nullptr;
  char *only_type = nullptr;
  procmime_split_content_type("text/plain", &only_type, &untouched, nullptr,
                              nullptr);
  EXPECT_STREQ(only_type, "text/plain");
  EXPECT_EQ(untouched, nullptr);
  g_free(only_type);
  procmime_split_content_type("text/plain; charset=x", nullptr, nullptr,
                              nullptr, nullptr);
}

TEST(MimeParametersTest, PercentEscapesAndValueConversion) {
  // %41 gives "A" and %4a gives "J"; "%zz", "%4" and the final "%" lose only their percent sign.
  char *s = decode_percent_escapes("a%41%4a%zz%4%");
  EXPECT_STREQ(s, "aAJzz4");
  g_free(s);
  s = param_value_to_utf8("caf\xE9", "ISO-8859-1");
  EXPECT_STREQ(s, "café");
  g_free(s);
  s = param_value_to_utf8("raw\xE9", "x-unknown");
  EXPECT_STREQ(s, "raw\xE9");
  g_free(s);
  s = param_value_to_utf8("raw", nullptr);
  EXPECT_STREQ(s, "raw");
  g_free(s);
}

// The sizes make a cost that grows with the square of the input, or a recursion per item, show up
// as a slow or failing test.
TEST(MimeParametersTest, HugeAndHostileValuesAreSafe) {
  std::string big = "a; b=\"" + std::string(400000, 'x');
  EXPECT_EQ(parse(big).params.size(), 1u);
  std::string many = "a";
  for (int i = 0; i < 20000; i++) many += "; p" + std::to_string(i) + "=v";
  EXPECT_EQ(parse(many).params.size(), 20000u);
  std::string sections = "a";
  for (int i = 0; i < 5000; i++)
    sections += "; f*" + std::to_string(i) + "*=%41";
  Params joined = parse(sections).params;
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].second, std::string(5000, 'A'));
  parse(std::string(300000, ';'));
  parse("a; =; ==; *=1; b*=''; c*0*='; " + std::string(1000, '%'));
}

}  // namespace
