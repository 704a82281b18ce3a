#include "mail/decode.h"

#include <glib.h>

#include <cstring>

#include "mail/base64.h"
#include "util/mem-stream.h"
#include "util/owned.h"
#include "util/precondition.h"
#include "util/string-utils.h"

namespace {

constexpr int kLineSize = 8192;

bool is_base64_char(char c) {
  return g_ascii_isalnum(c) || c == '+' || c == '/';
}

bool is_empty_line(const char *line) {
  return strcmp(line, "\n") == 0 || strcmp(line, "\r\n") == 0;
}

// Reads body lines up to the enclosing boundary line.
class BodyReader {
 public:
  BodyReader(FILE *fp, const MimeInfo *part)
      : fp_(fp),
        boundary_(part->parent != nullptr ? part->parent->boundary : nullptr),
        boundary_len_(boundary_ != nullptr ? strlen(boundary_) : 0) {}

  // Reads the next line into buf; false at the boundary or the end.
  bool next(char *buf) {
    if (fgets(buf, kLineSize, fp_) == nullptr) return false;
    if (boundary_ != nullptr && buf[0] == '-' && buf[1] == '-' &&
        strncmp(buf + 2, boundary_, boundary_len_) == 0)
      return false;
    return true;
  }
  bool has_boundary() const { return boundary_ != nullptr; }

 private:
  FILE *fp_;
  const char *boundary_;
  size_t boundary_len_;
};

void write_bytes(FILE *out, const void *data, size_t len) {
  if (len > 0) fwrite(data, 1, len, out);
}

// Writes the line in buf (room for kLineSize bytes, a line of at most
// kLineSize - 1 with its line end) with CR LF in place of its line end.
void write_crlf_line(FILE *out, char *buf, size_t len) {
  while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n')) len--;
  buf[len++] = '\r';
  buf[len++] = '\n';
  fwrite(buf, 1, len, out);
}

// Quoted-printable: an empty line is held back, since the line end before a
// boundary belongs to the boundary.
void decode_qp(BodyReader &reader, FILE *out) {
  char buf[kLineSize];
  const char *held = nullptr;  // the held-back empty line as it was read
  while (reader.next(buf)) {
    if (held != nullptr) {
      fputs(held, out);
      held = nullptr;
    }
    if (is_empty_line(buf)) {
      held = buf[0] == '\r' ? "\r\n" : "\n";
      continue;
    }
    int len = qp_decode_text_line(buf);
    write_bytes(out, buf, len);
  }
  if (held != nullptr && !reader.has_boundary()) fputs(held, out);
}

void decode_base64(BodyReader &reader, FILE *out) {
  char buf[kLineSize];
  unsigned char decoded[kLineSize];
  Base64DecoderPtr decoder(base64_decoder_new());
  while (reader.next(buf)) {
    int len = base64_decoder_decode(decoder.get(), buf, decoded);
    if (len < 0) {
      g_warning("Bad BASE64 content\n");
      break;
    }
    write_bytes(out, decoded, len);
  }
}

void decode_uuencode(BodyReader &reader, FILE *out) {
  char buf[kLineSize];
  unsigned char decoded[kLineSize];
  bool begun = false;
  while (reader.next(buf)) {
    if (!begun) {
      begun = strncmp(buf, "begin ", 6) == 0;
      continue;
    }
    int len = uudecode_line(decoded, buf);
    if (len == 0) break;
    if (len < 0) {
      g_warning("Bad UUENCODE content(%d)\n", len);
      break;
    }
    write_bytes(out, decoded, len);
  }
}

// 7bit, 8bit and unknown encodings: copied line by line; text gets CR LF.
void copy_plain(BodyReader &reader, FILE *in, FILE *out, bool text) {
  char buf[kLineSize];
  const char *held = nullptr;  // the held-back empty line
  bool continuation = false;   // the previous read filled the buffer
  while (reader.next(buf)) {
    size_t len = strlen(buf);
    bool full = len == kLineSize - 1 && buf[len - 1] != '\n';
    if (full && buf[len - 1] == '\r') {
      // Never split a CR LF pair between two reads.
      ungetc('\r', in);
      buf[--len] = '\0';
    }
    if (held != nullptr) {
      fputs(held, out);
      held = nullptr;
    }
    if (!continuation && !full && is_empty_line(buf)) {
      held = text || buf[0] == '\r' ? "\r\n" : "\n";
      continue;
    }
    if (full) {
      write_bytes(out, buf, len);
    } else if (text) {
      write_crlf_line(out, buf, len);
    } else {
      write_bytes(out, buf, len);
    }
    continuation = full;
  }
  if (held != nullptr && !reader.has_boundary()) fputs(held, out);
}

// Decodes onto outfp, or onto a new memory stream when it is NULL, whose
// memory *contents then tells when contents is not NULL.
FILE *decode_content(FILE *outfp, FILE *infp, MimeInfo *mimeinfo,
                     const std::string **contents) {
  if (!precondition(infp != nullptr, "procmime_decode_content", "infp != NULL"))
    return nullptr;
  if (!precondition(mimeinfo != nullptr, "procmime_decode_content",
                    "mimeinfo != NULL"))
    return nullptr;

  FilePtr own_out;  // the memory stream when the caller gives none
  if (outfp == nullptr) {
    const std::string *own_contents;
    own_out.reset(mem_stream_new_with_contents(&own_contents));
    if (own_out == nullptr) {
      perror("tmpfile");
      return nullptr;
    }
    if (contents != nullptr) *contents = own_contents;
    outfp = own_out.get();
  }

  BodyReader reader(infp, mimeinfo);
  MimeType type = procmime_classify_content_type(mimeinfo->content_type);
  bool text = type == MIME_TEXT || type == MIME_TEXT_HTML;

  switch (mimeinfo->encoding_type) {
    case CTE_QUOTED_PRINTABLE:
    case CTE_BASE64: {
      // Text is decoded into a stream of its own first, then given CR LF
      // line ends on the way out.
      FilePtr decoded;
      if (text) {
        decoded.reset(mem_stream_new());
        if (decoded == nullptr) {
          perror("tmpfile");
          return nullptr;
        }
      }
      FILE *target = text ? decoded.get() : outfp;
      if (mimeinfo->encoding_type == CTE_QUOTED_PRINTABLE) {
        decode_qp(reader, target);
      } else {
        decode_base64(reader, target);
      }
      if (text) {
        if (fflush(target) != 0) {
          perror("fflush");
          return nullptr;
        }
        rewind(target);
        procmime_normalize_lbreak(target, outfp);
      }
      break;
    }
    case CTE_X_UUENCODE:
      decode_uuencode(reader, outfp);
      break;
    default:
      copy_plain(reader, infp, outfp, text);
      break;
  }

  if (fflush(outfp) != 0) perror("fflush");
  if (ferror(outfp)) {
    g_warning("procmime_decode_content(): Can't write to temporary file\n");
    return nullptr;
  }
  if (own_out == nullptr) return outfp;
  rewind(outfp);
  return own_out.release();
}

}  // namespace

FILE *procmime_decode_content(FILE *outfp, FILE *infp, MimeInfo *mimeinfo) {
  return decode_content(outfp, infp, mimeinfo, nullptr);
}

FILE *procmime_decode_content_in_memory(FILE *infp, MimeInfo *mimeinfo,
                                        const std::string **contents) {
  return decode_content(nullptr, infp, mimeinfo, contents);
}

int procmime_normalize_lbreak(FILE *infp, FILE *outfp) {
  if (!precondition(infp != nullptr, "procmime_normalize_lbreak",
                    "infp != NULL"))
    return -1;
  if (!precondition(outfp != nullptr, "procmime_normalize_lbreak",
                    "outfp != NULL"))
    return -1;
  char buf[kLineSize];
  while (fgets(buf, sizeof(buf), infp) != nullptr) {
    size_t len = strlen(buf);
    if (len == kLineSize - 1 && buf[len - 1] != '\n') {
      if (buf[len - 1] == '\r') {
        ungetc('\r', infp);
        buf[--len] = '\0';
      }
      write_bytes(outfp, buf, len);
      continue;
    }
    write_crlf_line(outfp, buf, len);
  }
  return 0;
}

Base64Decoder *base64_decoder_new(void) { return g_new0(Base64Decoder, 1); }

void base64_decoder_free(Base64Decoder *decoder) { g_free(decoder); }

int base64_decoder_decode(Base64Decoder *decoder, const char *in,
                          unsigned char *out) {
  if (!precondition(decoder != nullptr, "base64_decoder_decode",
                    "decoder != NULL"))
    return -1;
  if (!precondition(in != nullptr, "base64_decoder_decode", "in != NULL"))
    return -1;
  if (!precondition(out != nullptr, "base64_decoder_decode", "out != NULL"))
    return -1;

  int written = 0;
  for (const char *p = in; *p != '\0'; p++) {
    if (*p == '\r' || *p == '\n') continue;
    if (*p != '=' && !is_base64_char(*p)) return -1;
    if (decoder->pending == 4) return written;  // a group that never decodes
    decoder->group[decoder->pending++] = *p;
    if (decoder->pending < 4) continue;
    if (decoder->group[0] == '=' || decoder->group[1] == '=') return written;
    int n = base64_decode(out + written, decoder->group, 4);
    written += n;
    decoder->pending = 0;
    if (n < 3) return written;  // padding: the rest of the line is ignored
  }
  return written;
}

int qp_decode_text_line(char *line) {
  char *out = line;
  const char *p = line;
  for (;;) {
    // The text up to the next "=" stays as it is.
    const char *eq = strchr(p, '=');
    size_t run = eq != nullptr ? static_cast<size_t>(eq - p) : strlen(p);
    if (out != p) memmove(out, p, run);
    out += run;
    p += run;
    if (eq == nullptr || p[1] == '\0') break;
    int high = hex_digit_value(p[1]);
    int low = high >= 0 ? hex_digit_value(p[2]) : -1;
    if (low >= 0) {
      *out++ = static_cast<char>(high * 16 + low);
      p += 3;
      continue;
    }
    if (strchr(" \t\r\n\v\f", p[1]) != nullptr) break;  // a soft line break
    *out++ = *p++;
  }
  *out = '\0';
  return static_cast<int>(out - line);
}

int uudecode_line(unsigned char *out, const char *line) {
  auto value = [](char c) { return c == '`' ? 0 : c - 32; };
  int n = value(line[0]);
  if (n < 0 || n > 45) return -2;
  if (n == 0) return 0;
  int chars = (4 * n + 2) / 3;
  const char *p = line + 1;
  int written = 0;
  for (int i = 0; i < chars; i += 4) {
    int v[4] = {0, 0, 0, 0};
    int left = chars - i;
    for (int k = 0; k < 4 && k < left; k++) {
      v[k] = value(p[i + k]);
      if (v[k] < 0 || v[k] >= 64) return -1;
    }
    out[written++] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    if (left > 2)
      out[written++] = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
    if (left > 3)
      out[written++] = static_cast<unsigned char>((v[2] << 6) | v[3]);
  }
  return n;
}
