#include "charset/code-conv.h"

#include <glib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "charset/code-conv-ja.h"

namespace {

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

const iconv_t kBadDescriptor = reinterpret_cast<iconv_t>(-1);

// Descriptors by (from, to), opened once and kept until exit: text bodies
// are converted a line at a time, and opening a descriptor costs far more
// than a line. conv_iconv_strdup() leaves each one in its initial state, so
// a kept descriptor converts exactly as a fresh one. Failed opens are kept
// too, as closed descriptors. Beyond the limit, descriptors are opened per
// call.
constexpr size_t kMaxKeptDescriptors = 32;

struct KeptDescriptor {
  std::string from, to;
  IconvDescriptor cd;
  bool ascii_same;  // see ascii_stays_ascii()
};

bool has_prefix(const char *name, const char *prefix) {
  return g_ascii_strncasecmp(name, prefix, strlen(prefix)) == 0;
}

// True when iconv from "from" to "to" turns every byte 0x01 to 0x7F into
// itself and keeps no shift state: then a line of such bytes converts to
// itself, and most lines of mail are such lines. Never true for UTF-7, HZ,
// ISO-2022-*, UTF-16/32 or the Japanese charsets, in which ASCII bytes can
// stand for other characters.
bool ascii_stays_ascii(const char *from, const char *to) {
  if (g_ascii_strcasecmp(to, "UTF-8") != 0) return false;
  static const char *const kSame[] = {
      "US-ASCII", "ASCII",  "ANSI_X3.4-1968", "UTF-8",
      "UTF8",     "KOI8-R", "KOI8-U",         "GB2312",
      "GBK",      "BIG5",   "EUC-KR",
  };
  for (const char *name : kSame)
    if (g_ascii_strcasecmp(from, name) == 0) return true;
  for (const char *prefix :
       {"ISO-8859-", "ISO8859-", "ISO_8859-", "WINDOWS-125", "CP125"})
    if (has_prefix(from, prefix)) return true;
  return false;
}

bool only_ascii(const char *text) {
  const size_t size = strlen(text);
  // Eight bytes at a time, then the rest one by one.
  constexpr uint64_t kHighs = 0x8080808080808080u;
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= size; i += sizeof(uint64_t)) {
    uint64_t word;
    memcpy(&word, text + i, sizeof(word));
    if ((word & kHighs) != 0) return false;
  }
  for (; i < size; i++)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

std::vector<KeptDescriptor> &kept_descriptors() {
  static auto *kept = new std::vector<KeptDescriptor>;
  return *kept;
}

// Counts the resets of the kept descriptors, so that a converter knows when
// the one it found has been closed.
unsigned kept_generation = 1;
// The last one found: lines of one part come in a row.
size_t last_found = 0;

// Returns a kept descriptor, or the one opened for this call alone in
// *once when no more are kept; either may be closed (a failed open).
// *ascii_same tells whether ASCII text converts to itself.
iconv_t open_descriptor(const char *from, const char *to, IconvDescriptor *once,
                        bool *ascii_same) {
  std::vector<KeptDescriptor> &kept = kept_descriptors();
  auto matches = [&](const KeptDescriptor &k) {
    return strcmp(k.from.c_str(), from) == 0 && strcmp(k.to.c_str(), to) == 0;
  };
  if (last_found < kept.size() && matches(kept[last_found])) {
    *ascii_same = kept[last_found].ascii_same;
    return kept[last_found].cd.get();
  }
  for (size_t i = 0; i < kept.size(); i++) {
    if (matches(kept[i])) {
      last_found = i;
      *ascii_same = kept[i].ascii_same;
      return kept[i].cd.get();
    }
  }
  IconvDescriptor cd = IconvDescriptor::open(to, from);
  *ascii_same = ascii_stays_ascii(from, to);
  if (kept.size() >= kMaxKeptDescriptors) {
    *once = std::move(cd);
    return once->get();
  }
  kept.push_back({from, to, std::move(cd), *ascii_same});
  last_found = kept.size() - 1;
  return kept.back().cd.get();
}

// Converts with a descriptor for (from, to), or gives NULL when it could
// not be opened.
char *convert_with(const char *text, iconv_t cd, bool ascii_same,
                   const char *to) {
  if (cd == kBadDescriptor) return nullptr;
  if (ascii_same && only_ascii(text)) {
    // What iconv and the UTF-8 check would return, without the work.
    return g_strdup(text);
  }
  char *out = conv_iconv_strdup(text, cd);
  if (out != nullptr && g_ascii_strcasecmp(to, "UTF-8") == 0)
    conv_force_valid_utf8(out);
  return out;
}

const char *source_name(const char *from) {
  return from != nullptr ? from : conv_locale_charset_name();
}

const char *target_name(const char *to) { return to != nullptr ? to : "UTF-8"; }

// Finds the descriptor of a generic converter once for all its runs, and
// again after conv_reset().
void resolve(ConvConverter *conv) {
  if (conv->generation == kept_generation) return;
  IconvDescriptor once;
  conv->cd = open_descriptor(source_name(conv->charset_str),
                             target_name(conv->out_charset_str), &once,
                             &conv->ascii_same);
  if (once.is_open()) {
    if (conv->own_cd != kBadDescriptor) iconv_close(conv->own_cd);
    conv->own_cd = once.release();
  }
  conv->generation = kept_generation;
}

}  // namespace

void conv_reset(void) {
  kept_descriptors().clear();
  kept_generation++;
  conv_japanese_reset();
  conv_locale_reset();
}

char *conv_generic(const char *inbuf) { return g_strdup(inbuf); }

ConvFunc conv_select_func(const char *src_charset, const char *dest_charset) {
  if (src_charset == nullptr && dest_charset == nullptr)
    return conv_locale_is_japanese() ? conv_guesstoutf8 : conv_generic;
  switch (conv_charset_from_name(src_charset)) {
    case CS_CP932:
    case CS_SHIFT_JIS:
      return conv_sjistoutf8;
    case CS_ISO_2022_JP:
    case CS_ISO_2022_JP_2:
    case CS_ISO_2022_JP_3:
      return conv_jistoutf8;
    case CS_EUC_JP:
      return conv_euctoutf8;
    default:
      return conv_generic;
  }
}

char *conv_string_convert(const char *text, const char *src_charset,
                          const char *dest_charset) {
  if (text == nullptr) return nullptr;
  const char *src = conv_charset_alias(src_charset);
  ConvFunc func = conv_select_func(src, dest_charset);
  if (func == conv_generic)
    return conv_iconv_open_strdup(text, src, dest_charset);
  return func(text);
}

ConvConverter *conv_converter_new(const char *src_charset,
                                  const char *dest_charset) {
  const char *src = conv_charset_alias(src_charset);
  ConvConverter *conv = g_new0(ConvConverter, 1);
  conv->func = conv_select_func(src, dest_charset);
  conv->charset_str = g_strdup(src);
  conv->out_charset_str = g_strdup(dest_charset);
  conv->cd = kBadDescriptor;
  conv->own_cd = kBadDescriptor;
  return conv;
}

char *conv_converter_run(ConvConverter *conv, const char *text) {
  if (text == nullptr) return nullptr;
  if (conv->func != conv_generic) return conv->func(text);
  resolve(conv);
  return convert_with(text, conv->cd, conv->ascii_same,
                      target_name(conv->out_charset_str));
}

bool conv_converter_keeps(ConvConverter *conv, const char *text) {
  if (conv->func != conv_generic) return false;
  resolve(conv);
  return conv->cd != kBadDescriptor && conv->ascii_same && only_ascii(text);
}

void conv_converter_free(ConvConverter *conv) {
  if (conv == nullptr) return;
  if (conv->own_cd != kBadDescriptor) iconv_close(conv->own_cd);
  g_free(conv->charset_str);
  g_free(conv->out_charset_str);
  g_free(conv);
}

char *conv_locale_to_utf8(const char *text) {
  char *out = conv_iconv_open_strdup(text, conv_locale_charset_name(), "UTF-8");
  return out != nullptr ? out : conv_ensure_utf8(text);
}

char *conv_ensure_utf8(const char *text) {
  if (!g_utf8_validate(text, -1, nullptr)) return conv_to_ascii(text);
  if (strncmp(text, kUtf8Bom, 3) == 0) text += 3;
  return g_strdup(text);
}

char *conv_to_ascii(const char *text) {
  char *copy = g_strdup(text);
  conv_ascii_sanitize(copy);
  return copy;
}

void conv_ascii_sanitize(char *text) {
  char *out = text;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '\r' && p[1] == '\n') continue;
    *out++ = (static_cast<unsigned char>(*p) >= 0x80) ? '_' : *p;
  }
  *out = '\0';
}

char *conv_iconv_strdup(const char *text, iconv_t cd) {
  if (text == nullptr) return nullptr;
  size_t in_left = strlen(text);
  size_t size = in_left * 2 + 2;
  char *out = static_cast<char *>(g_malloc(size));
  size_t used = 0;
  char *in = const_cast<char *>(text);  // iconv's signature, never written

  auto grow = [&] {
    size *= 2;
    out = static_cast<char *>(g_realloc(out, size));
  };

  for (;;) {
    char *out_ptr = out + used;
    size_t out_left = size - used - 1;  // room for the NUL
    size_t r = iconv(cd, &in, &in_left, &out_ptr, &out_left);
    used = out_ptr - out;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == EILSEQ) {
      // An invalid sequence: the byte becomes "_" and conversion goes on.
      in++;
      in_left--;
      if (size - used - 1 == 0) grow();
      out[used++] = '_';
    } else if (errno == EINVAL) {
      break;  // an incomplete sequence at the end is dropped
    } else if (errno == E2BIG) {
      grow();
    } else {
      g_warning("conv_iconv_strdup(): %s\n", g_strerror(errno));
      break;
    }
  }

  // Back to the initial state, writing what a stateful target needs.
  for (;;) {
    char *out_ptr = out + used;
    size_t out_left = size - used - 1;
    size_t r = iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    used = out_ptr - out;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      grow();
      continue;
    }
    g_warning("conv_iconv_strdup(): %s\n", g_strerror(errno));
    break;
  }

  out = static_cast<char *>(g_realloc(out, used + 1));
  out[used] = '\0';
  return out;
}

void conv_force_valid_utf8(char *text) {
  const char *end;
  char *p = text;
  while (!g_utf8_validate(p, -1, &end)) {
    p = const_cast<char *>(end);
    *p++ = '_';
  }
}

char *conv_iconv_open_strdup(const char *text, const char *from,
                             const char *to) {
  from = source_name(from);
  to = target_name(to);
  IconvDescriptor once;
  bool ascii_same;
  iconv_t cd = open_descriptor(from, to, &once, &ascii_same);
  return convert_with(text, cd, ascii_same, to);
}
