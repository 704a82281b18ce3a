// The Japanese paths of code conversion: cached Shift_JIS and EUC-JP
// descriptors, hand-written ISO-2022-JP decoders and encoding detection.
#include "charset/code-conv-ja.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "charset/code-conv.h"
#include "util/owned.h"

namespace {

// ESC starts a charset switch; SO and SI are single bytes that shift to half-width katakana and
// back to ASCII.
constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kSo = 0x0E;
constexpr unsigned char kSi = 0x0F;

// A descriptor opened on first use from the first source name that iconv
// knows and kept until exit; when none opens, never tried again.
struct CachedDescriptor {
  const char *sources[2];
  const char *warning;  // format with the system's error text
  IconvDescriptor cd = IconvDescriptor();
  // Cleared once both names have failed, so the warning appears once and later calls go straight
  // to the copy; reset() allows a new attempt.
  bool usable = true;

  char *convert(const char *text) {
    if (!cd.is_open() && usable) {
      for (const char *source : sources) {
        cd = IconvDescriptor::open("UTF-8", source);
        if (cd.is_open()) break;
      }
      if (!cd.is_open()) {
        g_warning(warning, g_strerror(errno));
        usable = false;
      }
    }
    // Without a descriptor the text comes back unconverted, but still as a new string.
    if (!cd.is_open()) return g_strdup(text);
    char *out = conv_iconv_strdup(text, cd.get());
    conv_force_valid_utf8(out);
    return out;
  }

  // Closes the descriptor; the next conversion opens it again.
  void reset() {
    cd.reset();
    usable = true;
  }
};

// CP932 covers vendor extension characters that plain Shift_JIS lacks, so it is tried first.
CachedDescriptor sjis_descriptor{{"CP932", "Shift_JIS"},
                                 "conv_sjistoutf8(): %s\n"};
CachedDescriptor euc_descriptor{{"EUC-JP-MS", "EUC-JP"},
                                "conv_euctoutf8(): %s\n"};

}  // namespace

void conv_japanese_reset(void) {
  sjis_descriptor.reset();
  euc_descriptor.reset();
}

namespace {

// What the next bytes mean: one byte per character in kAscii and kKana, two in the others. kX0212
// arises only when decoding to EUC-JP, kUserDefined only when decoding to Shift_JIS.
enum class JisState { kAscii, kKana, kX0208, kX0212, kUserDefined };

// Recognises the escape sequence at p (p[0] is ESC); returns its length and
// the state it selects, or 0 for an unknown one.
size_t jis_escape(const unsigned char *p, bool euc, JisState *state) {
  // Each later byte is tested only if the one before it matched, so a sequence cut short by the
  // NUL is not read past its end.
  if (p[1] == '$' && (p[2] == '@' || p[2] == 'B')) {
    *state = JisState::kX0208;
    return 3;
  }
  if (p[1] == '$' && p[2] == '(' && p[3] == 'D' && euc) {
    *state = JisState::kX0212;
    return 4;
  }
  if (p[1] == '$' && p[2] == '(' && p[3] == '?' && !euc) {
    *state = JisState::kUserDefined;
    return 4;
  }
  if (p[1] == '(' && (p[2] == 'B' || p[2] == 'J')) {
    *state = JisState::kAscii;
    return 3;
  }
  if (p[1] == '(' && p[2] == 'I') {
    *state = JisState::kKana;
    return 3;
  }
  return 0;
}

// Shift_JIS trail byte for the JIS pair a, b.
unsigned char sjis_trail(unsigned char a, unsigned char b) {
  // Two JIS rows share one lead byte. The odd row takes trails 0x40 to 0x9E, skipping 0x7F: 0x5F
  // gives 0x7E and 0x60 gives 0x80. The even row takes 0x9F to 0xFC.
  if (a & 1) return b <= 0x5F ? b + 0x1F : b + 0x20;
  return b + 0x7E;
}

// Decodes ISO-2022-JP into EUC-JP (euc) or Shift_JIS bytes.
char *decode_jis(const char *inbuf, bool euc) {
  const unsigned char *in = reinterpret_cast<const unsigned char *>(inbuf);
  std::string out;
  // No state writes more than two bytes for one input byte, so the string need not grow.
  out.reserve(strlen(inbuf) * 2 + 1);
  JisState state = JisState::kAscii;

  while (*in != '\0') {
    if (*in == kEsc) {
      size_t len = jis_escape(in, euc, &state);
      if (len == 0) {
        // Unknown: the ESC goes, the bytes after it are ordinary text.
        state = JisState::kAscii;
        in++;
      } else {
        in += len;
      }
      continue;
    }
    if (*in == kSo) {
      state = JisState::kKana;
      in++;
      continue;
    }
    if (*in == kSi) {
      state = JisState::kAscii;
      in++;
      continue;
    }

    unsigned char a = in[0];
    unsigned char b = in[1];  // the NUL when a is the last byte
    switch (state) {
      case JisState::kAscii:
        out += static_cast<char>(a);
        in++;
        break;
      case JisState::kKana:
        // EUC-JP marks half-width katakana with 0x8E, while Shift_JIS uses the bare high byte:
        // 0x31 becomes 8E B1 or B1.
        if (euc) out += '\x8E';
        out += static_cast<char>(a | 0x80);
        in++;
        break;
      case JisState::kX0212:
        // EUC-JP writes a JIS X 0212 character as 0x8F and then two high bytes, so the rest is
        // shared with kX0208.
        out += '\x8F';
        [[fallthrough]];
      case JisState::kX0208:
        if (euc) {
          out += static_cast<char>(a | 0x80);
          // A lone last byte advances by one, or the loop would step over the NUL.
          if (b == '\0') {
            in++;
            break;
          }
          out += static_cast<char>(b | 0x80);
          in += 2;
          break;
        }
        if (a >= 0x21 && a <= 0x97 && b >= 0x21 && b <= 0x7E) {
          // For 24 22 the lead is 3 / 2 + 0x81 = 0x82 and the trail 0x22 + 0x7E = 0xA0. From 0x5F
          // on, the larger base makes the lead jump from 0x9F to 0xE0, past the half-width
          // katakana bytes.
          out += static_cast<char>((a - 0x21) / 2 + (a <= 0x5E ? 0x81 : 0xC1));
          out += static_cast<char>(sjis_trail(a, b));
        } else {
          // One underscore stands for each byte consumed.
          out += b == '\0' ? "_" : "__";
        }
        in += b == '\0' ? 1 : 2;
        break;
      case JisState::kUserDefined:
        if (a >= 0x21 && a <= 0x34 && b >= 0x21 && b <= 0x7E) {
          // The 20 rows 0x21 to 0x34 go in pairs to the leads 0xF0 to 0xF9.
          out += static_cast<char>((a - 0x21) / 2 + 0xF0);
          out += static_cast<char>(sjis_trail(a, b));
        } else {
          out += b == '\0' ? "_" : "__";
        }
        in += b == '\0' ? 1 : 2;
        break;
    }
  }
  return g_strdup(out.c_str());
}

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// Only ASCII and three-byte UTF-8 sequences, as Japanese text in UTF-8 is.
bool is_utf8_japanese(const unsigned char *p) {
  while (*p != '\0') {
    // A sequence cut short by the NUL fails a range test, so the scan returns false before it
    // could step past the end.
    if (*p < 0x80) {
      p++;
    } else if (in_range(p[0], 0xE0, 0xEF) && in_range(p[1], 0x80, 0xBF) &&
               in_range(p[2], 0x80, 0xBF)) {
      p += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

char *conv_sjistoutf8(const char *inbuf) {
  return sjis_descriptor.convert(inbuf);
}

char *conv_euctoutf8(const char *inbuf) {
  return euc_descriptor.convert(inbuf);
}

char *conv_jistoeuc(const char *inbuf) { return decode_jis(inbuf, true); }

char *conv_jistosjis(const char *inbuf) { return decode_jis(inbuf, false); }

char *conv_jistoutf8(const char *inbuf) {
  // Shift_JIS has no place for JIS X 0212 characters, so one such escape sends the whole text
  // through EUC-JP.
  bool x0212 = strstr(inbuf, "\x1B$(D") != nullptr;
  GCharPtr decoded(x0212 ? conv_jistoeuc(inbuf) : conv_jistosjis(inbuf));
  return x0212 ? conv_euctoutf8(decoded.get()) : conv_sjistoutf8(decoded.get());
}

CharsetId conv_guess_japanese(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  CharsetId guess = CS_US_ASCII;
  while (*p != '\0') {
    unsigned char c = p[0], d = p[1];
    if (c == kEsc && (d == '$' || d == '(')) {
      // An escape counts as proof only while nothing but ASCII has been seen; after other bytes it
      // is just skipped.
      if (guess == CS_US_ASCII) return CS_ISO_2022_JP;
      p += 2;
    } else if (c < 0x80) {
      p++;
    } else if (in_range(c, 0xA1, 0xFE) && in_range(d, 0xA1, 0xFE)) {
      // Neither byte can lead in Shift_JIS or occur in UTF-8, so no further look is needed.
      if (c == 0xFD || c == 0xFE) return CS_EUC_JP;
      if (guess == CS_SHIFT_JIS) {
        // After a Shift_JIS guess, the pair may still be katakana (A1 to DF) or a double-byte
        // character (lead E0 to EF). F0 A1 fits neither, so the guess moves to EUC-JP.
        bool stays =
            in_range(c, 0xA1, 0xDF) || (in_range(c, 0xE0, 0xEF) && d <= 0xFC);
        if (!stays) guess = CS_EUC_JP;
      } else {
        guess = CS_EUC_JP;
      }
      p += 2;
    } else if ((in_range(c, 0x81, 0x9F) || in_range(c, 0xE0, 0xEF)) &&
               (in_range(d, 0x40, 0x7E) || in_range(d, 0x80, 0xFC))) {
      // Pairs outside the EUC-JP ranges, such as 82 A0, replace even an earlier EUC-JP guess.
      guess = CS_SHIFT_JIS;
      p += 2;
    } else if (in_range(c, 0xA1, 0xDF)) {
      guess = CS_SHIFT_JIS;  // a half-width katakana
      p++;
    } else {
      if (guess == CS_US_ASCII) guess = CS_UNKNOWN;
      p++;
    }
  }
  // Pure ASCII would also pass the UTF-8 test below, so it has to leave first.
  if (guess == CS_US_ASCII) return guess;
  // UTF-8 text also looks like the other encodings: E3 81 82 is guessed as Shift_JIS from its
  // first two bytes, and this test over the whole text corrects that.
  if (is_utf8_japanese(reinterpret_cast<const unsigned char *>(text)))
    return CS_UTF_8;
  return guess;
}

char *conv_guesstoutf8(const char *inbuf) {
  char *out;
  switch (conv_guess_japanese(inbuf)) {
    case CS_UTF_8:
      // A leading byte order mark is itself a three-byte sequence, so it passes the guess and is
      // dropped here.
      out =
          g_strdup(strncmp(inbuf, "\xEF\xBB\xBF", 3) == 0 ? inbuf + 3 : inbuf);
      break;
    case CS_ISO_2022_JP:
      out = conv_jistoutf8(inbuf);
      break;
    case CS_EUC_JP:
      out = conv_euctoutf8(inbuf);
      break;
    case CS_SHIFT_JIS:
      out = conv_sjistoutf8(inbuf);
      break;
    default:
      out = g_strdup(inbuf);
      break;
  }
  // The UTF-8 guess looks at byte ranges only, so an overlong form such as E0 80 80 gets this far
  // and is caught here, as are unknown bytes copied unchanged.
  if (!g_utf8_validate(out, -1, nullptr)) conv_ascii_sanitize(out);
  return out;
}
