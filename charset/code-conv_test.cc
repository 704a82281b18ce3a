#include "charset/code-conv.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "util/testutil.h"

namespace {

// Owns a converted string; "(null)" stands for no result.
std::string take(char *s) {
  if (s == nullptr) return "(null)";
  std::string out = s;
  g_free(s);
  return out;
}

std::string convert(const std::string &text, const char *charset) {
  return take(conv_string_convert(text.c_str(), charset, "UTF-8"));
}

const char kJapanese[] = "日本語のテキスト";  // UTF-8

std::string from_utf8(const char *text, const char *charset) {
  return take(conv_iconv_open_strdup(text, "UTF-8", charset));
}

TEST(ConvertTest, DeclaredCharsets) {
  static const struct {
    std::string in;
    const char *charset;
    std::string out;
  } cases[] = {
      {"caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
      {"\x80 euro", "Windows-1252", "\xE2\x82\xAC euro"},
      {"\x80 euro", "CP1252", "\xE2\x82\xAC euro"},
      {"ok\xFFok", "UTF-8", "ok_ok"},
      {"a\xC3\xA9\xE9z", "US-ASCII", "a___z"},
      {"\xC3\xA9", "UTF-8", "\xC3\xA9"},
      {"end\xC3", "UTF-8", "end"},  // incomplete at the end: dropped
      // Beyond U+10FFFF: iconv lets it through, but it is no UTF-8.
      {"a\xF5\xBB\x91\xA8z", "UTF-8", "a____z"},
      {"a\xF4\x90\x80\x80z", "UTF-8", "a____z"},
      {"", "ISO-8859-1", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in + " / " + c.charset);
    EXPECT_EQ(convert(c.in, c.charset), c.out);
  }
}

TEST(ConvertTest, UnknownCharsetGivesNothing) {
  EXPECT_EQ(convert("text", "x-no-such-charset"), "(null)");
  EXPECT_EQ(take(conv_string_convert(nullptr, "UTF-8", "UTF-8")), "(null)");
}

TEST(ConvertTest, OutputGrowsForLongMultibyteLines) {
  // Each input byte becomes three: more than twice the input length.
  std::string latin(100000, '\xE9');
  std::string out = convert(latin, "ISO-8859-1");
  ASSERT_EQ(out.size(), 200000u);
  EXPECT_EQ(out.substr(0, 4), "\xC3\xA9\xC3\xA9");
  std::string sjis =
      from_utf8(std::string(30000, 'x').append(kJapanese).c_str(), "Shift_JIS");
  EXPECT_EQ(convert(sjis, "Shift_JIS"), std::string(30000, 'x') + kJapanese);
  std::string invalid(50000, '\xFF');
  EXPECT_EQ(convert(invalid, "UTF-8"), std::string(50000, '_'));
}

// What iconv itself makes of text: a fresh descriptor, then the UTF-8 check.
std::string through_iconv(const std::string &text, const char *charset) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(null)";
  char *out = conv_iconv_strdup(text.c_str(), cd);
  iconv_close(cd);
  conv_force_valid_utf8(out);
  return take(out);
}

TEST(ConvertTest, AsciiLinesConvertExactlyAsIconvConvertsThem) {
  std::string every_ascii_byte;
  for (int c = 1; c < 0x80; c++) every_ascii_byte += static_cast<char>(c);
  const std::string lines[] = {
      "Hello, world\r\n",
      "1 + 1 = 2 +AGE- ~{ hz ~} \x1b$B escaped \x0e shifted \x0f\n",
      every_ascii_byte,
      "",
      "caf\xc3\xa9 is not ASCII\n",
      "\xe9t\xe9\r\n",
  };
  // Charsets in which ASCII stays ASCII, in spellings mail uses, and some in
  // which it does not.
  const char *charsets[] = {
      "us-ascii",       "US-ASCII",     "ascii",
      "ANSI_X3.4-1968", "utf-8",        "UTF8",
      "iso-8859-1",     "ISO-8859-15",  "iso8859-2",
      "ISO_8859-5",     "windows-1252", "Windows-1251",
      "cp1250",         "koi8-r",       "KOI8-U",
      "gb2312",         "GBK",          "big5",
      "euc-kr",         "UTF-7",        "HZ-GB-2312",
      "ISO-2022-KR",    "ISO-2022-CN",  "UTF-16",
      "UTF-32",         "UTF-16LE",     "EUC-JP-MS",
      "Windows-932",    "iso-8859-99",  "no-such-charset",
  };
  for (const char *charset : charsets) {
    for (const std::string &line : lines) {
      SCOPED_TRACE(std::string(charset) + ": " + line);
      EXPECT_EQ(take(conv_iconv_open_strdup(line.c_str(), charset, "UTF-8")),
                through_iconv(line, charset));
      EXPECT_EQ(take(conv_iconv_open_strdup(line.c_str(), charset, nullptr)),
                through_iconv(line, charset));
    }
  }
  // Not every one of them keeps ASCII as it is: the check above is not idle.
  EXPECT_NE(through_iconv(lines[1], "UTF-7"), lines[1]);
  EXPECT_NE(through_iconv(lines[1], "UTF-16"), lines[1]);
}

// Runs one converter over every input twice, in order, so that each kept
// descriptor is used after inputs that leave it shifted, cut short or
// failing; each result must be what a fresh descriptor gives, and a line
// the converter keeps must be one that converts to itself.
void expect_converter_as_fresh(const char *charset) {
  const std::string inputs[] = {
      "plain ASCII\r\n",
      "+AGE-ok +AGEA",         // UTF-7: a shift left open
      "\x1b$)C\x0e\x21\x21",   // ISO-2022-KR: shifted out, no SI
      "~{<:",                  // HZ: a shift left open
      std::string("a\0b", 3),  // UTF-16: an odd byte at the end
      "\xff\xfe\x80 invalid",
      "caf\xe9 cr\xe8me",
      "end\xc3",
      "",
      "after all of them\n",
  };
  ConvConverterPtr conv(conv_converter_new(charset, nullptr));
  for (int round = 0; round < 2; round++) {
    for (const std::string &input : inputs) {
      SCOPED_TRACE(std::string(charset) + ": " + input);
      std::string fresh = through_iconv(input, charset);
      if (conv_converter_keeps(conv.get(), input.c_str())) {
        EXPECT_EQ(fresh, input.c_str());
      }
      EXPECT_EQ(take(conv_converter_run(conv.get(), input.c_str())), fresh);
    }
    conv_reset();  // the second round finds its descriptor again
  }
}

const char *const kReusedCharsets[] = {
    "ISO-8859-1", "utf-8",     "UTF-7", "ISO-2022-KR",     "HZ-GB-2312",
    "UTF-16",     "UTF-16LE",  "GBK",   "windows-1252",    "us-ascii",
    "koi8-r",     "EUC-JP-MS", "big5",  "no-such-charset",
};

TEST(ConvertTest, ConvertersGiveWhatFreshDescriptorsGive) {
  for (const char *charset : kReusedCharsets)
    expect_converter_as_fresh(charset);
  // ASCII is kept where it converts to itself, never elsewhere.
  ConvConverterPtr latin(conv_converter_new("ISO-8859-1", nullptr));
  EXPECT_TRUE(conv_converter_keeps(latin.get(), "ascii"));
  EXPECT_FALSE(conv_converter_keeps(latin.get(), "caf\xe9"));
  for (const char *charset : {"UTF-7", "UTF-16", "Shift_JIS", "x-unknown"}) {
    ConvConverterPtr conv(conv_converter_new(charset, nullptr));
    EXPECT_FALSE(conv_converter_keeps(conv.get(), "ascii")) << charset;
  }
}

TEST(ConvertTest, ConvertersBeyondTheKeptDescriptorsOpenTheirOwn) {
  conv_reset();
  // Failed opens are kept too: these fill every place.
  for (int i = 0; i < 40; i++) {
    std::string name = "x-filler-" + std::to_string(i);
    EXPECT_EQ(take(conv_string_convert("x", name.c_str(), nullptr)), "(null)");
  }
  for (const char *charset : kReusedCharsets)
    expect_converter_as_fresh(charset);
  conv_reset();
}

TEST(ConvertTest, JapaneseCharsetsTakeTheirOwnPaths) {
  std::string sjis = from_utf8(kJapanese, "CP932");
  std::string euc = from_utf8(kJapanese, "EUC-JP");
  std::string jis = from_utf8(kJapanese, "ISO-2022-JP");
  ASSERT_NE(sjis, "(null)");
  EXPECT_EQ(convert(sjis, "Shift_JIS"), kJapanese);
  EXPECT_EQ(convert(sjis, "X-SJIS"), kJapanese);
  EXPECT_EQ(convert(sjis, "CP932"), kJapanese);
  EXPECT_EQ(convert(euc, "EUC-JP"), kJapanese);
  EXPECT_EQ(convert(euc, "EUC-JP-MS"), kJapanese);  // generic path, by name
  EXPECT_EQ(convert(jis, "ISO-2022-JP"), kJapanese);
  // Twice through the cached descriptors: they are reset between strings.
  EXPECT_EQ(take(conv_sjistoutf8(sjis.c_str())), kJapanese);
  EXPECT_EQ(take(conv_sjistoutf8(sjis.c_str())), kJapanese);
  EXPECT_EQ(take(conv_euctoutf8(euc.c_str())), kJapanese);
  EXPECT_EQ(take(conv_euctoutf8(euc.c_str())), kJapanese);
  // CP932's NEC row 13 (circled one) is beyond plain Shift_JIS.
  EXPECT_EQ(take(conv_sjistoutf8("\x87\x40")), "\xE2\x91\xA0");
}

TEST(ConvertTest, SelectedFunctions) {
  EXPECT_EQ(conv_select_func("Shift_JIS", nullptr), conv_sjistoutf8);
  EXPECT_EQ(conv_select_func("cp932", nullptr), conv_sjistoutf8);
  EXPECT_EQ(conv_select_func("ISO-2022-JP-2", nullptr), conv_jistoutf8);
  EXPECT_EQ(conv_select_func("ISO-2022-JP-3", nullptr), conv_jistoutf8);
  EXPECT_EQ(conv_select_func("EUCJP", nullptr), conv_euctoutf8);
  for (const char *generic :
       {"UTF-8", "EUC-JP-MS", "Windows-932", "nonsense", "X-SJIS"})
    EXPECT_EQ(conv_select_func(generic, "UTF-8"), conv_generic) << generic;
  EXPECT_EQ(take(conv_generic("same")), "same");
}

TEST(ConvertTest, ConverterObjectsNormaliseAndKeepTheirNames) {
  ConvConverter *conv = conv_converter_new("x-sjis", "UTF-8");
  EXPECT_STREQ(conv->charset_str, "Shift_JIS");
  EXPECT_STREQ(conv->out_charset_str, "UTF-8");
  EXPECT_EQ(conv->func, conv_sjistoutf8);
  std::string sjis = from_utf8(kJapanese, "Shift_JIS");
  EXPECT_EQ(take(conv_converter_run(conv, sjis.c_str())), kJapanese);
  EXPECT_EQ(take(conv_converter_run(conv, nullptr)), "(null)");
  conv_converter_free(conv);

  ConvConverter *latin = conv_converter_new("ISO-8859-1", nullptr);
  EXPECT_EQ(latin->func, conv_generic);
  EXPECT_EQ(take(conv_converter_run(latin, "\xE9")), "\xC3\xA9");
  conv_converter_free(latin);

  ConvConverter *unknown = conv_converter_new("x-unknown", nullptr);
  EXPECT_EQ(take(conv_converter_run(unknown, "x")), "(null)");
  conv_converter_free(unknown);
  conv_converter_free(nullptr);
}

TEST(Iso2022JpTest, DecodedThroughShiftJisOrEucJp) {
  // ESC $ B "F|" "K\" ESC ( B: 日本 in JIS X 0208.
  const char jis[] = "a\x1B$BF|K\\\x1B(Bz";
  EXPECT_EQ(take(conv_jistosjis(jis)), "a\x93\xFA\x96{z");
  EXPECT_EQ(take(conv_jistoeuc(jis)), "a\xC6\xFC\xCB\xDCz");
  EXPECT_EQ(take(conv_jistoutf8(jis)), "a日本z");
  // JIS X 0212 (ESC $ ( D) only exists in EUC-JP: the whole text goes that
  // way. 0x30 0x21 in JIS X 0212 is U+4E02.
  const char x0212[] = "\x1B$BF|\x1B$(D0!\x1B(B.";
  EXPECT_EQ(take(conv_jistoeuc(x0212)), "\xC6\xFC\x8F\xB0\xA1.");
  EXPECT_EQ(take(conv_jistoutf8(x0212)), "日\xE4\xB8\x82.");
  // Half-width katakana by ESC ( I and by SO / SI.
  EXPECT_EQ(take(conv_jistosjis("\x1B(I1\x1B(B")), "\xB1");
  EXPECT_EQ(take(conv_jistoeuc("\x0E"
                               "1\x0F"
                               "a")),
            "\x8E\xB1"
            "a");
  EXPECT_EQ(take(conv_jistoutf8("\x0E"
                                "1\x0F")),
            "\xEF\xBD\xB1");
}

TEST(Iso2022JpTest, BrokenInputKeepsItsBytesOrBecomesUnderscores) {
  // An unknown escape: the ESC goes, "$A" stays.
  EXPECT_EQ(take(conv_jistosjis("x\x1B$Ay")), "x$Ay");
  EXPECT_EQ(take(conv_jistoutf8("x\x1B$Ay")), "x$Ay");
  // A newline inside a JIS X 0208 run is rejected with the byte after it;
  // the run goes on, so the last byte is a lone half of a pair.
  EXPECT_EQ(take(conv_jistosjis("\x1B$BF|\nK\\")), "\x93\xFA___");
  // A lone last byte of a pair.
  EXPECT_EQ(take(conv_jistosjis("\x1B$BF")), "_");
  EXPECT_EQ(take(conv_jistoeuc("\x1B$BF")), "\xC6");
  // Rows beyond 0x7E map to lead bytes 0xF0 and up; beyond 0x97 they fail.
  EXPECT_EQ(take(conv_jistosjis("\x1B$B\x7F!")), "\xF0\x40");
  EXPECT_EQ(take(conv_jistosjis("\x1B$B\x98!")), "__");
  // The user-defined area (ESC $ ( ?) exists only on the Shift_JIS side.
  EXPECT_EQ(take(conv_jistosjis("\x1B$(?!!")), "\xF0\x40");
  EXPECT_EQ(take(conv_jistosjis("\x1B$(?5!")), "__");
  EXPECT_EQ(take(conv_jistoeuc("\x1B$(?!")), "$(?!");
  // Escapes cut off at the end of the text.
  EXPECT_EQ(take(conv_jistosjis("ab\x1B")), "ab");
  EXPECT_EQ(take(conv_jistosjis("ab\x1B$")), "ab$");
  EXPECT_EQ(take(conv_jistosjis("ab\x1B$(")), "ab$(");
}

TEST(GuessJapaneseTest, Examples) {
  std::string utf8_ja = kJapanese;
  static const struct {
    std::string text;
    CharsetId guess;
  } cases[] = {
      {"plain ascii", CS_US_ASCII},
      {"", CS_US_ASCII},
      {"\x1B$BF|K\\\x1B(B", CS_ISO_2022_JP},
      {"\xA4\xA2", CS_EUC_JP},
      {utf8_ja, CS_UTF_8},
      {"\xC3\xA9", CS_EUC_JP},  // two-byte UTF-8 does not count
      {"\x93\xFA\x96{", CS_SHIFT_JIS},
      {"\xB1\xB2", CS_EUC_JP},  // a valid EUC pair wins over kana
      {"\xB1 ", CS_SHIFT_JIS},  // a lone half-width katakana
      {"\xFE\xA1", CS_EUC_JP},
      {"\x80", CS_UNKNOWN},
      {"\xF0\x9F\x98\x80", CS_SHIFT_JIS},  // four-byte UTF-8 is no UTF-8 here
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(conv_guess_japanese(c.text.c_str()), c.guess);
  }
}

TEST(GuessJapaneseTest, DetectAndConvert) {
  EXPECT_EQ(take(conv_guesstoutf8(from_utf8(kJapanese, "Shift_JIS").c_str())),
            kJapanese);
  EXPECT_EQ(take(conv_guesstoutf8(from_utf8(kJapanese, "EUC-JP").c_str())),
            kJapanese);
  EXPECT_EQ(take(conv_guesstoutf8(from_utf8(kJapanese, "ISO-2022-JP").c_str())),
            kJapanese);
  EXPECT_EQ(
      take(conv_guesstoutf8((std::string("\xEF\xBB\xBF") + kJapanese).c_str())),
      kJapanese);
  EXPECT_EQ(take(conv_guesstoutf8("ascii")), "ascii");
  EXPECT_EQ(take(conv_guesstoutf8("a\x80z")), "a_z");  // unknown, sanitised
}

TEST(AsciiTest, SanitizeAndEnsureUtf8) {
  std::string s = "a\r\nb\rc\xC3\xA9\r";
  conv_ascii_sanitize(s.data());
  EXPECT_STREQ(s.c_str(), "a\nb\rc__\r");
  EXPECT_EQ(take(conv_to_ascii("x\xFFy")), "x_y");
  EXPECT_EQ(take(conv_ensure_utf8("\xEF\xBB\xBF"
                                  "caf\xC3\xA9")),
            "caf\xC3\xA9");
  EXPECT_EQ(take(conv_ensure_utf8("caf\xE9\r\n")), "caf_\n");
  EXPECT_EQ(take(conv_ensure_utf8("")), "");
}

TEST(IconvDescriptorTest, HoldsAnOpenDescriptorUntilItGoesOrIsReset) {
  IconvDescriptor none = IconvDescriptor::open("UTF-8", "no-such-charset");
  EXPECT_FALSE(none.is_open());
  IconvDescriptor cd = IconvDescriptor::open("UTF-8", "ISO-8859-1");
  ASSERT_TRUE(cd.is_open());
  EXPECT_EQ(take(conv_iconv_strdup("caf\xE9", cd.get())), "caf\xC3\xA9");
  IconvDescriptor moved = std::move(cd);
  EXPECT_FALSE(cd.is_open());  // NOLINT: a moved-from descriptor holds none
  EXPECT_TRUE(moved.is_open());
  moved.reset();
  EXPECT_FALSE(moved.is_open());
}

// Each case switches the locale and forgets what conversion kept of the
// old one; the test program's locale comes back afterwards.
class LocaleConvTest : public testing::Test {
 protected:
  bool use_locale(const char *name) { return locale_.use(name); }

 private:
  ScopedLocale locale_{conv_reset};
};

TEST_F(LocaleConvTest, UndeclaredTextIsInTheLocaleCharset) {
  ASSERT_TRUE(use_locale("en_US.ISO-8859-1")) << "scripts/setup.sh makes it";
  EXPECT_EQ(conv_select_func(nullptr, nullptr), conv_generic);
  EXPECT_EQ(take(conv_string_convert("caf\xE9", nullptr, nullptr)),
            "caf\xC3\xA9");
  EXPECT_EQ(take(conv_locale_to_utf8("\xE9")), "\xC3\xA9");
}

TEST_F(LocaleConvTest, UndeclaredTextInAJapaneseLocaleIsGuessed) {
  ASSERT_TRUE(use_locale("ja_JP.UTF-8")) << "scripts/setup.sh makes it";
  std::string euc = from_utf8(kJapanese, "EUC-JP");
  ConvConverter *conv = conv_converter_new(nullptr, nullptr);
  EXPECT_EQ(conv->func, conv_guesstoutf8);
  EXPECT_EQ(take(conv_converter_run(conv, euc.c_str())), kJapanese);
  conv_converter_free(conv);
}

TEST_F(LocaleConvTest, AResetClosesKeptDescriptorsAndConversionGoesOn) {
  ASSERT_TRUE(use_locale("C"));
  std::string sjis = from_utf8(kJapanese, "Shift_JIS");
  EXPECT_EQ(take(conv_string_convert("caf\xC3\xA9", "UTF-8", nullptr)),
            "caf\xC3\xA9");
  EXPECT_EQ(take(conv_sjistoutf8(sjis.c_str())), kJapanese);
  conv_reset();
  EXPECT_EQ(take(conv_string_convert("caf\xC3\xA9", "UTF-8", nullptr)),
            "caf\xC3\xA9");
  EXPECT_EQ(take(conv_sjistoutf8(sjis.c_str())), kJapanese);
}

}  // namespace
