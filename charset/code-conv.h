// Conversion of text in any supported charset to UTF-8, the only encoding
// used inside brenvok. Bytes that cannot be converted become "_"; text is
// never dropped for a few bad bytes. Every result is a new g_malloc'd
// string that the caller frees with g_free.
#ifndef BRENVOK_CHARSET_CODE_CONV_H_
#define BRENVOK_CHARSET_CODE_CONV_H_

#include <iconv.h>

#include <memory>

#include "charset/charset-names.h"

// Converts a NUL-terminated string; returns a new string.
typedef char *(*ConvFunc)(const char *inbuf);

// The marker converter meaning "iconv by charset names"; called directly it
// returns a copy of its input.
char *conv_generic(const char *inbuf);

struct ConvConverter {
  ConvFunc func;
  char *charset_str;      // alias-normalised source name, owned, or NULL
  char *out_charset_str;  // destination name, owned, or NULL
  // For conv_generic: the descriptor found for the pair on the first run,
  // good while conv_reset() has not closed it, and whether ASCII text
  // converts to itself through it.
  iconv_t cd;
  iconv_t own_cd;       // a descriptor opened for this converter alone
  unsigned generation;  // of the kept descriptors cd belongs to; 0: none yet
  bool ascii_same;
};

// Returns text converted from src_charset (NULL: the locale's) to dest
// (NULL or "UTF-8"); NULL for NULL text or when iconv does not know the
// pair.
char *conv_string_convert(const char *text, const char *src_charset,
                          const char *dest_charset);
// Returns the converter for an alias-normalised source name and a
// destination; both NULL means undeclared text in the locale's charset.
ConvFunc conv_select_func(const char *src_charset, const char *dest_charset);

// Returns a new converter for many strings of one charset; never fails. Free
// with conv_converter_free().
ConvConverter *conv_converter_new(const char *src_charset,
                                  const char *dest_charset);
// Returns the converted text, or NULL for NULL text or an unknown pair.
// REQUIRES: conv != NULL.
char *conv_converter_run(ConvConverter *conv, const char *text);
// True when conv_converter_run() would return a copy of text as it is, so
// that the caller can use text itself.
// REQUIRES: conv and text != NULL.
bool conv_converter_keeps(ConvConverter *conv, const char *text);
void conv_converter_free(ConvConverter *conv);

// Owning pointer for C++ callers.
struct ConvConverterFree {
  void operator()(ConvConverter *conv) const { conv_converter_free(conv); }
};
using ConvConverterPtr = std::unique_ptr<ConvConverter, ConvConverterFree>;

// Converts text in the locale's charset; always returns a string.
// REQUIRES: text != NULL.
char *conv_locale_to_utf8(const char *text);
// Returns a copy of valid UTF-8 text without a leading byte order mark, or
// conv_to_ascii() of text that is not valid UTF-8.
// REQUIRES: text != NULL.
char *conv_ensure_utf8(const char *text);
// Returns a copy passed through conv_ascii_sanitize().
// REQUIRES: text != NULL.
char *conv_to_ascii(const char *text);
// In place: drops each CR that precedes an LF and turns every byte from
// 0x80 up into "_".
// REQUIRES: text != NULL.
void conv_ascii_sanitize(char *text);

// In place: turns every byte that is not part of valid UTF-8 into "_".
// glibc's iconv lets sequences beyond U+10FFFF through from UTF-8 sources.
// REQUIRES: text != NULL.
void conv_force_valid_utf8(char *text);

// An iconv descriptor that closes itself when it goes; it holds
// (iconv_t)-1 when the open failed or nothing is held.
class IconvDescriptor {
 public:
  IconvDescriptor() = default;
  explicit IconvDescriptor(iconv_t cd) : cd_(cd) {}
  // Opens a descriptor from "from" to "to".
  static IconvDescriptor open(const char *to, const char *from) {
    return IconvDescriptor(iconv_open(to, from));
  }
  ~IconvDescriptor() { reset(); }
  IconvDescriptor(IconvDescriptor &&other) noexcept : cd_(other.cd_) {
    other.cd_ = kNone;
  }
  IconvDescriptor &operator=(IconvDescriptor &&other) noexcept {
    if (this != &other) {
      reset();
      cd_ = other.cd_;
      other.cd_ = kNone;
    }
    return *this;
  }
  IconvDescriptor(const IconvDescriptor &) = delete;
  IconvDescriptor &operator=(const IconvDescriptor &) = delete;

  bool is_open() const { return cd_ != kNone; }
  iconv_t get() const { return cd_; }
  // Gives up what is held, which the caller closes; afterwards nothing is.
  iconv_t release() {
    iconv_t held = cd_;
    cd_ = kNone;
    return held;
  }
  // Closes what is held; afterwards nothing is.
  void reset() {
    iconv_t held = cd_;
    cd_ = kNone;
    if (held != kNone) iconv_close(held);
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  iconv_t cd_ = kNone;
};

// Converts the whole text with an open descriptor, leaving it in its initial
// state; NULL only for NULL text.
char *conv_iconv_strdup(const char *text, iconv_t cd);
// Opens a descriptor from "from" (NULL: the locale's charset) to "to" (NULL:
// "UTF-8") and converts; NULL when it cannot be opened.
char *conv_iconv_open_strdup(const char *text, const char *from,
                             const char *to);

// Japanese converters; each returns a string for any input.
// REQUIRES: inbuf != NULL, for each of the converters below too.
char *conv_sjistoutf8(const char *inbuf);
char *conv_euctoutf8(const char *inbuf);
char *conv_jistoutf8(const char *inbuf);    // ISO-2022-JP
char *conv_guesstoutf8(const char *inbuf);  // detects the encoding first
// Decode ISO-2022-JP by hand into EUC-JP or Shift_JIS bytes.
char *conv_jistoeuc(const char *inbuf);
char *conv_jistosjis(const char *inbuf);
// Returns CS_US_ASCII, CS_ISO_2022_JP, CS_EUC_JP, CS_SHIFT_JIS, CS_UTF_8 or
// CS_UNKNOWN for the bytes of text.
// REQUIRES: text != NULL.
CharsetId conv_guess_japanese(const char *text);

// Closes every descriptor kept for later conversions and forgets the locale
// facts (conv_locale_reset()), as at the start of the process.
void conv_reset(void);

#endif  // BRENVOK_CHARSET_CODE_CONV_H_
