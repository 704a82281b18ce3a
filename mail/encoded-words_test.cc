/*
 * Checks encoded word decoding through a table of inputs and outputs, then the charset name limit,
 * the bounds of Q decoding and the choice of charset for raw bytes. The last test feeds long
 * malformed values and asks only that the result is valid UTF-8. Cases without a usable hint
 * expect the program to run in a UTF-8 locale.
 */
#include "mail/encoded-words.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes over the g_malloc'd result and frees it, so callers compare plain strings.
std::string take(char *s) {
  std::string out = s;
  g_free(s);
  return out;
}

std::string decode(const std::string &text) {
  return take(decode_encoded_words(text.c_str()));
}

TEST(EncodedWordsTest, Decoding) {
  static const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"=?UTF-8?B?Y2Fmw6k=?=", "café"},
      {"=?utf-8?b?Y2Fmw6k=?=", "café"},
      {"=?ISO-8859-1?Q?caf=E9?=", "café"},
      {"=?iso-8859-1?q?caf=e9?=", "café"},
      {"=?UTF-8?Q?a_b_c?=", "a b c"},
      {"=?UTF-8?Q?one?= \r\n\t=?UTF-8?Q?two?=", "onetwo"},
      {"=?UTF-8?Q?word?= plain", "word plain"},
      {"plain =?UTF-8?Q?word?=", "plain word"},
      {"  =?UTF-8?Q?lead?=", "  lead"},  // leading blanks are kept
      {"a =?UTF-8?X?zz?= b", "a =?UTF-8?X?zz?= b"},
      {"=?UTF-8?Q?x?= =?UTF-8?X?zz?=", "x =?UTF-8?X?zz?="},
      {"=?UTF-8?Q?ok?= =?UTF-8?Q?unterminated", "ok =?UTF-8?Q?unterminated"},
      {"=?UTF-8?Q?unterminated =?UTF-8?Q?x?=", "unterminated =?UTF-8?Q?x"},
      {"=?", "=?"},
      {"=?a?", "=?a?"},
      {"=?a?b?", "=?a?b?"},
      {"=?x-unknown?Q?caf=C3=A9?=", "café"},  // kept: valid UTF-8
      {"=?x-unknown?Q?caf=E9?=", "caf_"},     // made ASCII-safe
      {"=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=", "日本"},
      {"=?Shift_JIS?B?k/qWew==?=", "日本"},
      {"=?UTF-8?Q?=3D=3f?=", "=?"},
      {"=?UTF-8?Q?a=4?=", "a=4"},  // "=" too close to the end stays
      {"=?UTF-8?Q?a=ZZb?=", "a=ZZb"},
      {"=?UTF-8?B?Y2Fm*w6k=?=", "caf"},
      {"=?UTF-8?Q?"
       "?=",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode(c.in), c.out);
  }
}

TEST(EncodedWordsTest, CharsetNameIsCutTo31Bytes) {
  // The 31-byte cut of this name is "ISO-8859-1" followed by blanks, which
  // iconv does not know; the cut makes the difference between two outcomes.
  std::string name31 = std::string(31, 'x');
  EXPECT_EQ(decode("=?" + name31 + "ISO-8859-1?Q?caf=E9?="), "caf_");
  // The overlong name matches no charset, and the plain ASCII text passes unchanged through the
  // fallback.
  EXPECT_EQ(decode("=?" + std::string(200000, 'c') + "?Q?ok?="), "ok");
}

TEST(EncodedWordsTest, QDecodingStopsAtTheLengthAndAtNul) {
  char out[16];
  EXPECT_EQ(q_encoding_decode(out, "a=41_b", -1), 4);
  EXPECT_STREQ(out, "aA b");
  // With length 3 only "=4" is in range; the "1" behind it must not be used to complete the
  // escape.
  EXPECT_EQ(q_encoding_decode(out, "a=41_b", 3), 3);
  EXPECT_STREQ(out, "a=4");
  EXPECT_EQ(q_encoding_decode(out, "=4", 2), 2);
  EXPECT_STREQ(out, "=4");
}

TEST(HeaderToUtf8Test, AsciiValuesIgnoreTheHint) {
  // The word names UTF-8 itself; reading its bytes by the hint would give two characters for "é".
  EXPECT_EQ(take(conv_header_to_utf8("=?UTF-8?Q?caf=C3=A9?= x", "ISO-8859-1")),
            "café x");
  EXPECT_EQ(take(conv_header_to_utf8("", "ISO-8859-1")), "");
}

TEST(HeaderToUtf8Test, RawBytesAreConvertedWithTheHintFirst) {
  EXPECT_EQ(take(conv_header_to_utf8("caf\xE9 =?UTF-8?Q?ok?=", "ISO-8859-1")),
            "café ok");
  // ESC is no printable ASCII: the value is converted as ISO-2022-JP.
  EXPECT_EQ(take(conv_header_to_utf8("\x1B$BF|K\\\x1B(B", "ISO-2022-JP")),
            "日本");
  // An unknown hint falls back to the locale charset (UTF-8 here).
  EXPECT_EQ(take(conv_header_to_utf8("caf\xC3\xA9", "x-unknown")), "café");
  EXPECT_EQ(take(conv_header_to_utf8("caf\xC3\xA9", nullptr)), "café");
}

TEST(HeaderToUtf8Test, BadInputNeverReadsPastTheEnd) {
  std::string random;
  // A fixed seed gives the same bytes on every run, and unsigned overflow wraps, so the sequence
  // is well defined.
  unsigned seed = 7;
  for (int i = 0; i < 300000; i++) {
    seed = seed * 1103515245 + 12345;
    char c = static_cast<char>((seed >> 16) & 0xFF);
    // A NUL would cut the C string short, so "=" takes its place.
    random += c == '\0' ? '=' : c;
  }
  for (const std::string &text :
       {random, std::string(300000, '='), std::string(100000, '?'),
        "=?" + std::string(300000, 'a'), std::string(200000, '\xFF')}) {
    char *out = conv_header_to_utf8(text.c_str(), "UTF-8");
    const char *bad = nullptr;
    // On failure, bad points at the first invalid byte; strnlen() holds the printed excerpt to 40
    // bytes.
    EXPECT_TRUE(g_utf8_validate(out, -1, &bad))
        << text.substr(0, 20) << " at " << (bad - out) << ": "
        << std::string(bad, strnlen(bad, 40));
    g_free(out);
  }
}

}  // namespace
