// Charset identifiers, the mapping from MIME charset names to them, and the
// user's locale facts that conversion needs. Lookups only; the caches are
// filled on first use and kept until the process ends.
#ifndef BRENVOK_CHARSET_CHARSET_NAMES_H_
#define BRENVOK_CHARSET_CHARSET_NAMES_H_

enum CharsetId {
  CS_UNKNOWN = 0,
  CS_US_ASCII,
  CS_UTF_8,
  CS_UTF_7,
  CS_ISO_8859_1,
  CS_ISO_8859_2,
  CS_ISO_8859_3,
  CS_ISO_8859_4,
  CS_ISO_8859_5,
  CS_ISO_8859_6,
  CS_ISO_8859_7,
  CS_ISO_8859_8,
  CS_ISO_8859_9,
  CS_ISO_8859_10,
  CS_ISO_8859_11,
  CS_ISO_8859_13,
  CS_ISO_8859_14,
  CS_ISO_8859_15,
  CS_BALTIC,
  CS_CP932,
  CS_CP1250,
  CS_CP1251,
  CS_CP1252,
  CS_CP1253,
  CS_CP1254,
  CS_CP1255,
  CS_CP1256,
  CS_CP1257,
  CS_CP1258,
  CS_WINDOWS_932,
  CS_WINDOWS_1250,
  CS_WINDOWS_1251,
  CS_WINDOWS_1252,
  CS_WINDOWS_1253,
  CS_WINDOWS_1254,
  CS_WINDOWS_1255,
  CS_WINDOWS_1256,
  CS_WINDOWS_1257,
  CS_WINDOWS_1258,
  CS_KOI8_R,
  CS_KOI8_T,
  CS_KOI8_U,
  CS_ISO_2022_JP,
  CS_ISO_2022_JP_2,
  CS_ISO_2022_JP_3,
  CS_EUC_JP,
  CS_EUC_JP_MS,
  CS_SHIFT_JIS,
  CS_ISO_2022_KR,
  CS_EUC_KR,
  CS_ISO_2022_CN,
  CS_EUC_CN,
  CS_GB2312,
  CS_GBK,
  CS_EUC_TW,
  CS_BIG5,
  CS_BIG5_HKSCS,
  CS_TIS_620,
  CS_WINDOWS_874,
  CS_GEORGIAN_PS,
  CS_TCVN5712_1,
  CS_ISO_8859_16,
};

// Returns the identifier of a charset name, compared whole and ignoring
// ASCII case; CS_UNKNOWN for NULL or a name not in the table.
CharsetId conv_charset_from_name(const char *name);
// Returns the standard name for the aliases "X-GBK", "X-SJIS" and
// "ks_c_5601-1987" (any case), a constant; otherwise name itself.
const char *conv_charset_alias(const char *name);

// Sets the program's locale from the environment (LC_ALL, LC_*, LANG) for
// every category the program consults: character types and charset,
// numbers (the probabilities it prints), dates and message catalogues. The
// others are never read, and loading their locale files is most of what
// setting a locale costs a process that handles one message. Returns
// whether every one of them was set.
bool conv_set_locale_from_environment(void);
// Returns the locale name, e.g. "ja_JP.UTF-8", owned by the module; NULL
// when there is none (asked again next time).
const char *conv_locale_name(void);
// True when the locale name starts with "ja" in any case; computed once.
bool conv_locale_is_japanese(void);
// Returns the locale's charset name, never NULL; "UTF-8" where the locale
// says only US-ASCII.
const char *conv_locale_charset_name(void);
// Forgets the locale facts, so they are taken again from the current locale
// on next use: for a test, or after the program changes its locale.
void conv_locale_reset(void);

#endif  // BRENVOK_CHARSET_CHARSET_NAMES_H_
