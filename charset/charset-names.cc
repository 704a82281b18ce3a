#include "charset/charset-names.h"

#include <glib.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <unordered_map>

namespace {

struct NameEntry {
  const char *name;
  CharsetId id;
};

constexpr NameEntry kNames[] = {
    {"US-ASCII", CS_US_ASCII},
    {"ANSI_X3.4-1968", CS_US_ASCII},
    {"UTF-8", CS_UTF_8},
    {"UTF-7", CS_UTF_7},
    {"ISO-8859-1", CS_ISO_8859_1},
    {"ISO-8859-2", CS_ISO_8859_2},
    {"ISO-8859-3", CS_ISO_8859_3},
    {"ISO-8859-4", CS_ISO_8859_4},
    {"ISO-8859-5", CS_ISO_8859_5},
    {"ISO-8859-6", CS_ISO_8859_6},
    {"ISO-8859-7", CS_ISO_8859_7},
    {"ISO-8859-8", CS_ISO_8859_8},
    {"ISO-8859-9", CS_ISO_8859_9},
    {"ISO-8859-10", CS_ISO_8859_10},
    {"ISO-8859-11", CS_ISO_8859_11},
    {"ISO-8859-13", CS_ISO_8859_13},
    {"ISO-8859-14", CS_ISO_8859_14},
    {"ISO-8859-15", CS_ISO_8859_15},
    {"BALTIC", CS_BALTIC},
    {"CP932", CS_CP932},
    {"CP1250", CS_CP1250},
    {"CP1251", CS_CP1251},
    {"CP1252", CS_CP1252},
    {"CP1253", CS_CP1253},
    {"CP1254", CS_CP1254},
    {"CP1255", CS_CP1255},
    {"CP1256", CS_CP1256},
    {"CP1257", CS_CP1257},
    {"CP1258", CS_CP1258},
    {"Windows-932", CS_WINDOWS_932},
    {"Windows-1250", CS_WINDOWS_1250},
    {"Windows-1251", CS_WINDOWS_1251},
    {"Windows-1252", CS_WINDOWS_1252},
    {"Windows-1253", CS_WINDOWS_1253},
    {"Windows-1254", CS_WINDOWS_1254},
    {"Windows-1255", CS_WINDOWS_1255},
    {"Windows-1256", CS_WINDOWS_1256},
    {"Windows-1257", CS_WINDOWS_1257},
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
    {"ISO-8859-16", CS_ISO_8859_16},
};

// Hash and equality over ASCII-lower-cased bytes.
struct NoCaseHash {
  size_t operator()(const char *s) const {
    uint32_t h = 0;
    if (*s != '\0') {
      h = static_cast<unsigned char>(g_ascii_tolower(*s++));
      for (; *s != '\0'; s++)
        h = h * 31 + static_cast<unsigned char>(g_ascii_tolower(*s));
    }
    return h;
  }
};
struct NoCaseEqual {
  bool operator()(const char *a, const char *b) const {
    return g_ascii_strcasecmp(a, b) == 0;
  }
};

using NameTable =
    std::unordered_map<const char *, CharsetId, NoCaseHash, NoCaseEqual>;

const NameTable &name_table() {
  static const NameTable *table = [] {
    auto *t = new NameTable;
    for (const NameEntry &e : kNames) t->emplace(e.name, e.id);
    return t;
  }();
  return *table;
}

char *locale_name = nullptr;
int japanese_locale = -1;  // unknown until first asked
const char *locale_charset = nullptr;

}  // namespace

CharsetId conv_charset_from_name(const char *name) {
  if (name == nullptr) return CS_UNKNOWN;
  const NameTable &table = name_table();
  auto it = table.find(name);
  return it != table.end() ? it->second : CS_UNKNOWN;
}

const char *conv_charset_alias(const char *name) {
  if (name == nullptr) return name;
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
    japanese_locale =
        name != nullptr && g_ascii_strncasecmp(name, "ja", 2) == 0;
  }
  return japanese_locale == 1;
}

const char *conv_locale_charset_name(void) {
  if (locale_charset == nullptr) {
    const char *charset = nullptr;
    g_get_charset(&charset);
    if (charset == nullptr || strcmp(charset, "US-ASCII") == 0 ||
        strcmp(charset, "ANSI_X3.4-1968") == 0)
      charset = "UTF-8";
    locale_charset = charset;
  }
  return locale_charset;
}

void conv_locale_reset(void) {
  g_free(locale_name);
  locale_name = nullptr;
  japanese_locale = -1;
  locale_charset = nullptr;
}
