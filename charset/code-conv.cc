#include "charset/code-conv.h"

#include <glib.h>

#include <cerrno>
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
};

std::vector<KeptDescriptor> &kept_descriptors() {
  static auto *kept = new std::vector<KeptDescriptor>;
  return *kept;
}

// Returns a kept descriptor, or the one opened for this call alone in
// *once when no more are kept; either may be closed (a failed open).
iconv_t open_descriptor(const char *from, const char *to,
                        IconvDescriptor *once) {
  std::vector<KeptDescriptor> &kept = kept_descriptors();
  for (const KeptDescriptor &k : kept)
    if (k.from == from && k.to == to) return k.cd.get();
  IconvDescriptor cd = IconvDescriptor::open(to, from);
  if (kept.size() >= kMaxKeptDescriptors) {
    *once = std::move(cd);
    return once->get();
  }
  kept.push_back({from, to, std::move(cd)});
  return kept.back().cd.get();
}

}  // namespace

void conv_reset(void) {
  kept_descriptors().clear();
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
  return conv;
}

char *conv_converter_run(ConvConverter *conv, const char *text) {
  if (text == nullptr) return nullptr;
  if (conv->func == conv_generic)
    return conv_iconv_open_strdup(text, conv->charset_str,
                                  conv->out_charset_str);
  return conv->func(text);
}

void conv_converter_free(ConvConverter *conv) {
  if (conv == nullptr) return;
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
  if (from == nullptr) from = conv_locale_charset_name();
  if (to == nullptr) to = "UTF-8";
  IconvDescriptor once;
  iconv_t cd = open_descriptor(from, to, &once);
  if (cd == kBadDescriptor) return nullptr;
  char *out = conv_iconv_strdup(text, cd);
  if (out != nullptr && g_ascii_strcasecmp(to, "UTF-8") == 0)
    conv_force_valid_utf8(out);
  return out;
}
