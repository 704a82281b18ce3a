/*
 * Maps charset names to CharsetId values through a sorted constant table, and caches three facts
 * about the current locale. An alias can first go through conv_charset_alias, whose replacement
 * names are in the table, and then through conv_charset_from_name. The locale functions fill
 * file-level variables on first use, and the string ones hand out the cached pointers, valid until
 * conv_locale_reset frees them. The locale has to be set before the first question, or the answers
 * describe the earlier one.
 */
#include "charset/charset-names.h"

#include <glib.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <initializer_list>

namespace {

struct NameEntry {
  const char *name;
  CharsetId id;
};

// In ASCII case-insensitive order, for a binary search (checked below).
constexpr NameEntry kNames[] = {
    {"ANSI_X3.4-1968", CS_US_ASCII},
    {"BALTIC", CS_BALTIC},
    {"Big5", CS_BIG5},
    {"BIG5-HKSCS", CS_BIG5_HKSCS},
    {"CP1250", CS_CP1250},
    {"CP1251", CS_CP1251},
    {"CP1252", CS_CP1252},
    {"CP1253", CS_CP1253},
    {"CP1254", CS_CP1254},
    {"CP1255", CS_CP1255},
    {"CP1256", CS_CP1256},
    {"CP1257", CS_CP1257},
    {"CP1258", CS_CP1258},
    {"CP932", CS_CP932},
    {"EUC-CN", CS_EUC_CN},
    {"EUC-JP", CS_EUC_JP},
    {"EUC-JP-MS", CS_EUC_JP_MS},
    {"EUC-KR", CS_EUC_KR},
    {"EUC-TW", CS_EUC_TW},
    {"EUCJP", CS_EUC_JP},
    {"GB2312", CS_GB2312},
    {"GBK", CS_GBK},
    {"GEORGIAN-PS", CS_GEORGIAN_PS},
    {"ISO-2022-CN", CS_ISO_2022_CN},
    {"ISO-2022-JP", CS_ISO_2022_JP},
    {"ISO-2022-JP-2", CS_ISO_2022_JP_2},
    {"ISO-2022-JP-3", CS_ISO_2022_JP_3},
    {"ISO-2022-KR", CS_ISO_2022_KR},
    {"ISO-8859-1", CS_ISO_8859_1},
    {"ISO-8859-10", CS_ISO_8859_10},
    {"ISO-8859-11", CS_ISO_8859_11},
    {"ISO-8859-13", CS_ISO_8859_13},
    {"ISO-8859-14", CS_ISO_8859_14},
    {"ISO-8859-15", CS_ISO_8859_15},
    {"ISO-8859-16", CS_ISO_8859_16},
    {"ISO-8859-2", CS_ISO_8859_2},
    {"ISO-8859-3", CS_ISO_8859_3},
    {"ISO-8859-4", CS_ISO_8859_4},
    {"ISO-8859-5", CS_ISO_8859_5},
    {"ISO-8859-6", CS_ISO_8859_6},
    {"ISO-8859-7", CS_ISO_8859_7},
    {"ISO-8859-8", CS_ISO_8859_8},
    {"ISO-8859-9", CS_ISO_8859_9},
    {"KOI8-R", CS_KOI8_R},
    {"KOI8-T", CS_KOI8_T},
    {"KOI8-U", CS_KOI8_U},
    {"SHIFT-JIS", CS_SHIFT_JIS},
    {"Shift_JIS", CS_SHIFT_JIS},
    {"SJIS", CS_SHIFT_JIS},
    {"TCVN5712-1", CS_TCVN5712_1},
    {"TIS-620", CS_TIS_620},
    {"US-ASCII", CS_US_ASCII},
    {"UTF-7", CS_UTF_7},
    {"UTF-8", CS_UTF_8},
    {"Windows-1250", CS_WINDOWS_1250},
    {"Windows-1251", CS_WINDOWS_1251},
    {"Windows-1252", CS_WINDOWS_1252},
    {"Windows-1253", CS_WINDOWS_1253},
    {"Windows-1254", CS_WINDOWS_1254},
    {"Windows-1255", CS_WINDOWS_1255},
    {"Windows-1256", CS_WINDOWS_1256},
    {"Windows-1257", CS_WINDOWS_1257},
    {"Windows-1258", CS_WINDOWS_1258},
    {"Windows-874", CS_WINDOWS_874},
    {"Windows-932", CS_WINDOWS_932},
};

// Only A to Z change, whatever the locale is. The unsigned result makes bytes from 0x80 up sort
// after ASCII, even where char is signed.
constexpr unsigned char ascii_lower(char c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// Compares as g_ascii_strcasecmp does, at compile time too.
constexpr int compare_nocase(const char *a, const char *b) {
  for (;; a++, b++) {
    int d = ascii_lower(*a) - ascii_lower(*b);
    // A shorter name meets its NUL first and sorts lower, as "EUC-JP" does before "EUC-JP-MS".
    if (d != 0 || *a == '\0') return d;
  }
}

// Equal neighbours fail too, so two spellings that differ only in case cannot both be entries.
// "SHIFT-JIS" and "Shift_JIS" pass because '-' sorts before '_'.
constexpr bool names_in_order() {
  for (size_t i = 1; i < sizeof(kNames) / sizeof(kNames[0]); i++)
    if (compare_nocase(kNames[i - 1].name, kNames[i].name) >= 0) return false;
  return true;
}
static_assert(names_in_order(), "kNames must be in case-insensitive order");

char *locale_name = nullptr;
int japanese_locale = -1;  // unknown until first asked
// A copy: GLib's answer belongs to the thread that asked, and goes with it.
char *locale_charset = nullptr;

}  // namespace

CharsetId conv_charset_from_name(const char *name) {
  if (name == nullptr) return CS_UNKNOWN;
  const NameEntry *begin = kNames;
  const NameEntry *end = kNames + sizeof(kNames) / sizeof(kNames[0]);
  // lower_bound gives the first entry not below name, which need not match it: "UTF8" stops at
  // "Windows-1250". The comparison in the return statement turns such a near miss into CS_UNKNOWN.
  const NameEntry *it =
      std::lower_bound(begin, end, name, [](const NameEntry &e, const char *n) {
        return compare_nocase(e.name, n) < 0;
      });
  return it != end && compare_nocase(it->name, name) == 0 ? it->id : CS_UNKNOWN;
}

const char *conv_charset_alias(const char *name) {
  if (name == nullptr) return name;
  // name[1] is read only after name[0] has matched a letter, so an empty name is not read past its
  // NUL.
  if ((name[0] == 'X' || name[0] == 'x') && name[1] == '-') {
    if (g_ascii_strcasecmp(name, "X-GBK") == 0) return "GBK";
    if (g_ascii_strcasecmp(name, "X-SJIS") == 0) return "Shift_JIS";
  } else if ((name[0] == 'K' || name[0] == 'k') &&
             (name[1] == 'S' || name[1] == 's')) {
    if (g_ascii_strcasecmp(name, "ks_c_5601-1987") == 0) return "EUC-KR";
  }
  return name;
}

bool conv_set_locale_from_environment(void) {
  bool all = true;
  // A failure is only recorded, so the categories after it are still set.
  for (int category : {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_MESSAGES})
    if (setlocale(category, "") == nullptr) all = false;
  return all;
}

const char *conv_locale_name(void) {
  if (locale_name == nullptr) {
    // setlocale's own buffer changes with the next call: keep a copy.
    const char *name = setlocale(LC_CTYPE, nullptr);
    if (name != nullptr) locale_name = g_strdup(name);
  }
  return locale_name;
}

bool conv_locale_is_japanese(void) {
  if (japanese_locale < 0) {
    const char *name = conv_locale_name();
    // Stored as 0 or 1, so a missing name counts as not Japanese and, unlike the name itself, is
    // not asked for again until a reset.
    japanese_locale =
        name != nullptr && g_ascii_strncasecmp(name, "ja", 2) == 0;
  }
  return japanese_locale == 1;
}

const char *conv_locale_charset_name(void) {
  if (locale_charset == nullptr) {
    const char *charset = nullptr;
    g_get_charset(&charset);
    // The comparison is exact, so a lower-case "us-ascii" stays as reported. ASCII text reads the
    // same as UTF-8, so the replacement changes nothing for it.
    if (charset == nullptr || strcmp(charset, "US-ASCII") == 0 ||
        strcmp(charset, "ANSI_X3.4-1968") == 0)
      charset = "UTF-8";
    locale_charset = g_strdup(charset);
  }
  return locale_charset;
}

void conv_locale_reset(void) {
  // g_free accepts null, so a reset before first use does no harm. Clearing each pointer makes the
  // next call ask again instead of returning freed memory.
  g_free(locale_name);
  locale_name = nullptr;
  japanese_locale = -1;
  g_free(locale_charset);
  locale_charset = nullptr;
}
