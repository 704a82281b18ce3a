/*
 * Converts a header value in two steps: bytes outside printable ASCII make conv_header_to_utf8()
 * convert the whole value first, and decode_encoded_words() then replaces encoded words by their
 * text, converted from the charset the word itself names. A word's bytes come from base64_decode()
 * or q_encoding_decode(), which write into a buffer sized by the encoded text.
 */
#include "mail/encoded-words.h"

#include <glib.h>

#include <cstring>
#include <string>

#include "charset/code-conv.h"
#include "mail/base64.h"
#include "util/owned.h"
#include "util/string-utils.h"

namespace {

// Charset names of encoded words are cut to this many bytes.
constexpr size_t kMaxCharsetLength = 31;

bool is_printable_ascii(const char *s) {
  for (; *s != '\0'; s++) {
    unsigned char c = *s;
    // ESC (0x1B) fails this test, so ISO-2022-JP text, which is all 7-bit, still goes through
    // charset conversion.
    if (c != '\t' && c != '\n' && c != '\r' && (c < 0x20 || c > 0x7E))
      return false;
  }
  return true;
}

bool only_space(const char *from, const char *to) {
  for (const char *p = from; p < to; p++)
    if (!strchr(" \t\r\n\v\f", *p)) return false;
  return true;
}

// Replaces text by decode_encoded_words of it and frees it.
char *decode_and_free(char *text) {
  char *out = decode_encoded_words(text);
  g_free(text);
  return out;
}

}  // namespace

int q_encoding_decode(char *out, const char *text, int len) {
  if (len < 0) len = static_cast<int>(strlen(text));
  char *start = out;
  for (int i = 0; i < len && text[i] != '\0'; i++) {
    char c = text[i];
    // Unlike in quoted-printable, "_" is a space here. An "=" counts only with two hex digits
    // inside len: "=E9" gives 14 * 16 + 9 = 233, while a cut-off "=E" is copied as it stands.
    if (c == '_') {
      *out++ = ' ';
    } else if (c == '=' && i + 2 < len && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      *out++ = static_cast<char>(hex_digit_value(text[i + 1]) * 16 +
                                 hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      *out++ = c;
    }
  }
  *out = '\0';
  return static_cast<int>(out - start);
}

char *decode_encoded_words(const char *text) {
  std::string out;
  out.reserve(strlen(text) * 2);
  const char *q = text;

  for (;;) {
    const char *word = strstr(q, "=?");
    const char *charset_end = word ? strchr(word + 2, '?') : nullptr;
    const char *encoding_end =
        charset_end ? strchr(charset_end + 1, '?') : nullptr;
    // The search starts after the third "?", so in "=?utf-8?Q?=41?=" the "?=" in front of "41" is
    // not taken for the end of the word.
    const char *text_end =
        encoding_end ? strstr(encoding_end + 1, "?=") : nullptr;
    if (text_end == nullptr) {
      out += q;  // an incomplete encoded word ends the decoding
      break;
    }

    // Plain text before the word is kept; white space alone between two
    // encoded words is not.
    if (q == text || !only_space(q, word)) {
      out.append(q, word - q);
      q = word;
    }

    std::string charset(word + 2, charset_end - (word + 2));
    if (charset.size() > kMaxCharsetLength) charset.resize(kMaxCharsetLength);
    char encoding = g_ascii_toupper(charset_end[1]);
    const char *encoded = encoding_end + 1;
    int encoded_len = static_cast<int>(text_end - encoded);

    // Neither encoding yields more bytes than it takes in; the extra byte is for the NUL that
    // q_encoding_decode() writes.
    std::string decoded(encoded_len + 1, '\0');
    int n;
    if (encoding == 'B') {
      n = base64_decode(reinterpret_cast<unsigned char *>(decoded.data()),
                        encoded, encoded_len);
    } else if (encoding == 'Q') {
      n = q_encoding_decode(decoded.data(), encoded, encoded_len);
    } else {
      // White space skipped above still lies between q and the word, so a word of unknown encoding
      // is copied together with it.
      out.append(q, text_end + 2 - q);
      q = text_end + 2;
      if (*q == '\0') break;
      continue;
    }
    decoded.resize(n);

    // Decoded bytes up to a NUL are the text, as a C string would hold.
    GCharPtr utf8(
        conv_string_convert(decoded.c_str(), charset.c_str(), "UTF-8"));
    if (utf8 == nullptr) utf8.reset(conv_ensure_utf8(decoded.c_str()));
    out += utf8.get();

    q = text_end + 2;
    if (*q == '\0') break;
  }
  return g_strdup(out.c_str());
}

char *conv_header_to_utf8(const char *value, const char *hint) {
  if (is_printable_ascii(value)) return decode_encoded_words(value);
  if (hint != nullptr) {
    char *converted = conv_string_convert(value, hint, "UTF-8");
    if (converted != nullptr) return decode_and_free(converted);
  }
  // Reached without a hint, or when converting from the hinted charset gave NULL.
  char *converted = conv_locale_is_japanese() ? conv_guesstoutf8(value)
                                              : conv_locale_to_utf8(value);
  return decode_and_free(converted);
}
