#include "charset/charset-names.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "util/testutil.h"

namespace {

TEST(CharsetNamesTest, EveryNameOfTheTableInAnyCase) {
  static const struct {
    const char *name;
    CharsetId id;
  } cases[] = {
      {"US-ASCII", CS_US_ASCII},
      {"ANSI_X3.4-1968", CS_US_ASCII},
      {"UTF-8", CS_UTF_8},
      {"UTF-7", CS_UTF_7},
      {"ISO-8859-1", CS_ISO_8859_1},
      {"ISO-8859-10", CS_ISO_8859_10},
      {"ISO-8859-11", CS_ISO_8859_11},
      {"ISO-8859-13", CS_ISO_8859_13},
      {"ISO-8859-14", CS_ISO_8859_14},
      {"ISO-8859-15", CS_ISO_8859_15},
      {"ISO-8859-16", CS_ISO_8859_16},
      {"BALTIC", CS_BALTIC},
      {"CP932", CS_CP932},
      {"CP1250", CS_CP1250},
      {"CP1258", CS_CP1258},
      {"Windows-932", CS_WINDOWS_932},
      {"Windows-1250", CS_WINDOWS_1250},
      {"Windows-1258", CS_WINDOWS_1258},
      {"KOI8-R", CS_KOI8_R},
      {"KOI8-T", CS_KOI8_T},
      {"KOI8-U", CS_KOI8_U},
      {"ISO-2022-JP", CS_ISO_2022_JP},
      {"ISO-2022-JP-2", CS_ISO_2022_JP_2},
      {"ISO-2022-JP-3", CS_ISO_2022_JP_3},
      {"EUC-JP", CS_EUC_JP},
      {"EUCJP", CS_EUC_JP},
      {"EUC-JP-MS", CS_EUC_JP_MS},
      {"Shift_JIS", CS_SHIFT_JIS},
      {"SHIFT-JIS", CS_SHIFT_JIS},
      {"SJIS", CS_SHIFT_JIS},
      {"ISO-2022-KR", CS_ISO_2022_KR},
      {"EUC-KR", CS_EUC_KR},
      {"ISO-2022-CN", CS_ISO_2022_CN},
      {"EUC-CN", CS_EUC_CN},
      {"GB2312", CS_GB2312},
      {"GBK", CS_GBK},
      {"EUC-TW", CS_EUC_TW},
      {"Big5", CS_BIG5},
      {"BIG5-HKSCS", CS_BIG5_HKSCS},
      {"TIS-620", CS_TIS_620},
      {"Windows-874", CS_WINDOWS_874},
      {"GEORGIAN-PS", CS_GEORGIAN_PS},
      {"TCVN5712-1", CS_TCVN5712_1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conv_charset_from_name(c.name), c.id);
    std::string lower = c.name, upper = c.name;
    for (char &ch : lower) ch = g_ascii_tolower(ch);
    for (char &ch : upper) ch = g_ascii_toupper(ch);
    EXPECT_EQ(conv_charset_from_name(lower.c_str()), c.id);
    EXPECT_EQ(conv_charset_from_name(upper.c_str()), c.id);
  }
  // The numbered ranges follow their rule.
  for (int part = 1; part <= 10; part++) {
    // These sums depend on the order of the enum: CS_ISO_8859_1 is 4, so part 1 gives 1 + 3 and
    // part 10 gives 13. Part 10 is the last one checked because the enum has no part 12, which
    // breaks the run. A new identifier inserted before these shifts the offsets.
    std::string name = "iso-8859-" + std::to_string(part);
    EXPECT_EQ(conv_charset_from_name(name.c_str()), part + 3) << name;
  }
  for (int page = 1250; page <= 1258; page++) {
    // CS_CP1250 is 20 and CS_WINDOWS_1250 is 30, hence 1250 - 1230 and 1250 - 1220. The loop also
    // covers the pages that the table of cases leaves out.
    std::string cp = "cp" + std::to_string(page);
    std::string win = "windows-" + std::to_string(page);
    EXPECT_EQ(conv_charset_from_name(cp.c_str()), page - 1230) << cp;
    EXPECT_EQ(conv_charset_from_name(win.c_str()), page - 1220) << win;
  }
}

TEST(CharsetNamesTest, NamesOutsideTheTableAreUnknown) {
  // Names are matched whole and untrimmed, so a space or newline at either end is enough to miss.
  // "X-SJIS" is unknown here because only conv_charset_alias knows it, and "Windows-9320" shows
  // that a known name with a character added does not match.
  for (const char *name : {"UTF8", "ISO-8859-12", "X-SJIS", "", " UTF-8",
                           "UTF-8 ", "utf-8\n", "Windows-9320", "latin1"}) {
    EXPECT_EQ(conv_charset_from_name(name), CS_UNKNOWN) << "[" << name << "]";
  }
  EXPECT_EQ(conv_charset_from_name(nullptr), CS_UNKNOWN);
  // The two spellings of code page 932 keep separate identifiers, so code that treats them alike
  // has to name both.
  EXPECT_NE(conv_charset_from_name("Windows-932"),
            conv_charset_from_name("CP932"));
}

// The near misses matter as much as the hits: one character more or less, or a missing hyphen,
// must give the name back unchanged.
TEST(CharsetNamesTest, AliasesInAnyCaseAndOnlyWhole) {
  static const struct {
    const char *name;
    const char *alias;
  } cases[] = {
      {"X-GBK", "GBK"},
      {"x-gbk", "GBK"},
      {"X-SJIS", "Shift_JIS"},
      {"x-Sjis", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"KS_C_5601-1987", "EUC-KR"},
      {"X-GBKX", "X-GBKX"},
      {"X-GB", "X-GB"},
      {"ks_c_5601", "ks_c_5601"},
      {"ks_c_5601-19870", "ks_c_5601-19870"},
      {"XGBK", "XGBK"},
      {"UTF-8", "UTF-8"},
      {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(conv_charset_alias(c.name), c.alias) << c.name;
  }
  const char *name = "ISO-8859-1";
  // EXPECT_EQ on two char pointers compares addresses, not text. Callers may rely on getting their
  // own pointer back, which also means the result lives no longer than the argument.
  EXPECT_EQ(conv_charset_alias(name), name) << "the same pointer";
  EXPECT_EQ(conv_charset_alias(nullptr), nullptr);
  // This is the order in which the two functions are meant to be chained: "X-SJIS" becomes
  // "Shift_JIS", which the table knows.
  EXPECT_EQ(conv_charset_from_name(conv_charset_alias("X-SJIS")), CS_SHIFT_JIS);
}

// The locale facts are cached; each case switches the locale and forgets
// them, and the test program's locale comes back afterwards.
class LocaleTest : public testing::Test {
 protected:
  bool use_locale(const char *name) { return locale_.use(name); }

 private:
  // GoogleTest builds a new fixture object for each test, so each test has a ScopedLocale of its
  // own and no locale carries over to the next one.
  ScopedLocale locale_{conv_locale_reset};
};

TEST_F(LocaleTest, JapaneseLocaleIsRecognisedByItsFirstTwoLetters) {
  ASSERT_TRUE(use_locale("ja_JP.UTF-8")) << "scripts/setup.sh makes it";
  EXPECT_TRUE(conv_locale_is_japanese());
  EXPECT_STREQ(conv_locale_name(), "ja_JP.UTF-8");
  EXPECT_STREQ(conv_locale_charset_name(), "UTF-8");
}

TEST_F(LocaleTest, OtherLocalesAreNotJapaneseAndReportTheirCharset) {
  ASSERT_TRUE(use_locale("en_US.ISO-8859-1")) << "scripts/setup.sh makes it";
  // The charset comes back as the locale reports it, since only the two upper-case ASCII names are
  // replaced by UTF-8.
  EXPECT_FALSE(conv_locale_is_japanese());
  EXPECT_STREQ(conv_locale_charset_name(), "ISO-8859-1");
}

TEST_F(LocaleTest, FactsAreKeptUntilForgotten) {
  ASSERT_TRUE(use_locale("ja_JP.UTF-8"));
  EXPECT_TRUE(conv_locale_is_japanese());
  // setlocale is called directly here, not through use_locale, so that the cached facts are not
  // forgotten along with the switch. The old answers must survive until the explicit reset below.
  ASSERT_NE(setlocale(LC_ALL, "en_US.ISO-8859-1"), nullptr);
  EXPECT_TRUE(conv_locale_is_japanese()) << "computed once";
  EXPECT_STREQ(conv_locale_name(), "ja_JP.UTF-8");
  conv_locale_reset();
  EXPECT_FALSE(conv_locale_is_japanese());
  EXPECT_STREQ(conv_locale_charset_name(), "ISO-8859-1");
}

TEST_F(LocaleTest, AsciiOnlyLocaleCharsetBecomesUtf8) {
  // In the C locale glibc calls the charset ANSI_X3.4-1968, one of the two names that
  // conv_locale_charset_name replaces.
  ASSERT_TRUE(use_locale("C"));
  EXPECT_STREQ(conv_locale_charset_name(), "UTF-8");
}

// The locale comes from the environment as setlocale takes it: LC_ALL over
// LC_<category> over LANG, an empty variable counting as none. Each
// category the program reads is set on its own, so one that names a locale
// the system does not have leaves the others set.
TEST_F(LocaleTest, EveryCategoryReadIsSetFromTheEnvironment) {
  // This skips the test at once if even the C locale cannot be set, before the environment is
  // touched.
  ASSERT_TRUE(use_locale("C"));
  const int categories[] = {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_MESSAGES};
  // In the third row LANG names a locale that does not exist while LC_CTYPE names a good one.
  // Character types are therefore set, the other three categories fail and stay at C, and the
  // function returns false.
  const struct {
    const char *lc_all, *lang, *lc_ctype, *lc_messages;
    bool all_set;
    const char *expected[4];  // in the order of categories
  } cases[] = {
      {"ja_JP.UTF-8",
       "en_US.ISO-8859-1",
       "",
       "",
       true,
       {"ja_JP.UTF-8", "ja_JP.UTF-8", "ja_JP.UTF-8", "ja_JP.UTF-8"}},
      {"",
       "en_US.ISO-8859-1",
       "",
       "ja_JP.UTF-8",
       true,
       {"en_US.ISO-8859-1", "en_US.ISO-8859-1", "en_US.ISO-8859-1",
        "ja_JP.UTF-8"}},
      {"",
       "xx_XX.UTF-8",
       "ja_JP.UTF-8",
       "",
       false,
       {"ja_JP.UTF-8", "C", "C", "C"}},
      {"", "", "", "", true, {"C", "C", "C", "C"}},
  };
  for (const auto &c : cases) {
    // All six variables are given a value in each row, so settings in the environment of whoever
    // runs the tests cannot change the outcome.
    ScopedEnv lc_all("LC_ALL", c.lc_all), lang("LANG", c.lang),
        lc_ctype("LC_CTYPE", c.lc_ctype), lc_numeric("LC_NUMERIC", ""),
        lc_time("LC_TIME", ""), lc_messages("LC_MESSAGES", c.lc_messages);
    // Each row starts from C again; otherwise a category that fails to be set would still show the
    // locale of the row before.
    ASSERT_TRUE(use_locale("C"));
    EXPECT_EQ(conv_set_locale_from_environment(), c.all_set) << c.lang;
    for (size_t i = 0; i < 4; i++)
      EXPECT_STREQ(setlocale(categories[i], nullptr), c.expected[i])
          << "LANG=" << c.lang << " category " << i;
  }
}

// GLib keeps the charset it took from $CHARSET until the locale's own
// charset changes, so only a fresh process reads a new value: these cases
// run in a child each.
TEST(LocaleCharsetEnvTest, OnlyTheExactUpperCaseAsciiNamesAreReplaced) {
  // The threadsafe style runs the test binary anew for the child. A plain fork would inherit
  // whatever charset GLib has already cached in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // GLib takes the charset from $CHARSET when it is set; only the exact
  // upper-case names are replaced.
  static const struct {
    const char *reported;
    const char *result;
  } cases[] = {{"US-ASCII", "UTF-8"},
               {"ANSI_X3.4-1968", "UTF-8"},
               {"us-ascii", "us-ascii"},
               {"ansi_x3.4-1968", "ansi_x3.4-1968"}};
  for (const auto &c : cases) {
    // The variable has to be set before the first charset query in the child. The comparison is
    // returned as the exit status, 0 for a match, because that is what EXPECT_EXIT checks in the
    // parent.
    auto reported = [&] {
      setenv("CHARSET", c.reported, 1);
      exit(std::string(conv_locale_charset_name()) == c.result ? 0 : 1);
    };
    EXPECT_EXIT(reported(), testing::ExitedWithCode(0), "") << c.reported;
  }
}

}  // namespace

namespace {

// GLib keeps the charset it names per thread and frees it when the thread
// ends; the name handed out must outlive the thread that asked first.
TEST(LocaleCharsetTest, TheNameOutlivesTheThreadThatAskedFirst) {
  conv_locale_reset();
  const char *name = nullptr;
  std::thread asker([&name] { name = conv_locale_charset_name(); });
  asker.join();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(conv_locale_charset_name(), name);
  EXPECT_GT(strlen(name), 0u);
  conv_locale_reset();
}

}  // namespace
