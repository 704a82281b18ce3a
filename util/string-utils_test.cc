/*
 * Checks five of the string helpers, mostly by tables of inputs and expected results. The editing
 * tests first copy each literal into a std::string, because the helpers write into their argument
 * and literals are read-only. Results are compared as C strings, up to the new NUL, since the
 * std::string keeps its old length.
 */
#include "util/string-utils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The last row needs a restart after a partial match: at offset 0 "aaa" fails against "AAB" on its
// third byte, yet offset 1 matches.
TEST(FindSubstringNocaseTest, Cases) {
  static const struct {
    const char *haystack;
    const char *needle;
    int offset;  // -1: not found
  } cases[] = {
      {"Content-Type: text/plain", "TYPE", 8},
      {"abcabc", "CA", 2},
      {"abc", "abc", 0},
      {"abc", "", -1},
      {"ab", "abc", -1},
      {"", "a", -1},
      {"text/html", "plain", -1},
      {"aaab", "AAB", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
    const char *found = find_substring_nocase(c.haystack, c.needle);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, c.haystack + c.offset);
    }
  }
}

TEST(StripTrailingNewlinesTest, Cases) {
  static const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"line\r\n\n", "line"}, {"", ""},           {"a\rb\n", "a\rb"},
      {"\r\n", ""},           {"plain", "plain"}, {"x\n\r\n\r", "x"},
  };
  for (const auto &c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(strip_trailing_newlines(buf.data()), buf.data());
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
}

TEST(CopyStringBoundedTest, CutsToSizeMinusOne) {
  char buf[8];
  // The filler exposes writes past the limit: with size 4, "abc" and its NUL take buf[0] to
  // buf[3], so buf[4] must still be 'z'.
  memset(buf, 'z', sizeof(buf));
  EXPECT_EQ(copy_string_bounded(buf, "abcdef", 4), buf);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'z') << "nothing written past size";
  copy_string_bounded(buf, "abcdef", 1);
  EXPECT_STREQ(buf, "");
  copy_string_bounded(buf, "ab", sizeof(buf));
  EXPECT_STREQ(buf, "ab");
}

// In "a (b (c) d) e" the depth runs 1, 2, 1, 0, so the group ends at the second ')'; the space
// after it goes too, leaving "a e".
TEST(RemoveBracketedTest, Cases) {
  static const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"utf-8 (comment) ", "utf-8 "},
      {"a (b (c) d) e", "a e"},
      {"(x)(y)z", "z"},
      {"keep (unclosed", "keep "},
      {"no groups", "no groups"},
      {"x) y", "x) y"},
      {"", ""},
  };
  for (const auto &c : cases) {
    std::string buf = c.in;
    EXPECT_STREQ(remove_bracketed(buf.data(), '(', ')'), c.out) << c.in;
  }
}

TEST(ExtractQuotedTest, Cases) {
  static const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"\"utf-8\"", "utf-8"}, {"x=\"a;b\" rest", "x=a;b"},
      {"\"open", "\"open"},   {"none", "none"},
      {"\"\"", ""},
  };
  for (const auto &c : cases) {
    std::string buf = c.in;
    EXPECT_STREQ(extract_quoted(buf.data(), '"'), c.out) << c.in;
  }
}

}  // namespace
