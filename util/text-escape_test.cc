/*
 * Compares the output of json_string() and tsv_field() with exact expected text, including control
 * bytes and invalid UTF-8 for JSON.
 */
#include "util/text-escape.h"

#include <gtest/gtest.h>

namespace {

TEST(TextEscapeTest, JsonStringsStayValidWhateverTheBytes) {
  // The fields are std::string so that one input can carry a NUL byte by explicit length.
  static const struct {
    std::string in, out;
  } cases[] = {
      {"plain.eml", "\"plain.eml\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nline\r", "\"tab\\there\\nline\\r\""},
      {std::string("\x01\0", 2), "\"\\u0001\\u0000\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xc3", "\"bad\\u00ff\\u00c3\""},
  };
  for (const auto &c : cases) EXPECT_EQ(json_string(c.in), c.out);
}

TEST(TextEscapeTest, TsvFieldsHoldNoSeparators) {
  EXPECT_EQ(tsv_field("a\tb\nc\\d\re"), "a\\tb\\nc\\\\d\\re");
  EXPECT_EQ(tsv_field("mail/box:3"), "mail/box:3");
}

}  // namespace
