#include "mail/decode.h"

#include <glib.h>

#include <cstring>
#include <memory>
#include <string>

#include "mail/base64.h"
#include "util/mem-stream.h"
#include "util/owned.h"
#include "util/precondition.h"
#include "util/pull-stream.h"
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

void append_bytes(std::string *out, const void *data, size_t len) {
  out->append(static_cast<const char *>(data), len);
}

// Appends the line in buf (room for kLineSize bytes, a line of at most
// kLineSize - 1 with its line end) with CR LF in place of its line end.
void append_crlf_line(std::string *out, char *buf, size_t len) {
  while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n')) len--;
  buf[len++] = '\r';
  buf[len++] = '\n';
  out->append(buf, len);
}

// Enough decoded bytes for one piece handed on: a few lines at a time cost
// little per line, and hold little at once.
constexpr size_t kPieceSize = 64 * 1024;

// Decodes a body one line at a time, each line's bytes as its encoding
// says, with the state that carries from line to line.
class BodyDecoder : public PullProducer {
 public:
  BodyDecoder(FILE *in, const MimeInfo *part, bool text)
      : in_(in),
        reader_(in, part),
        encoding_(part->encoding_type),
        text_(text),
        base64_(base64_decoder_new()) {}

  bool more(std::string *out, bool *) override {
    while (!ended_ && out->size() < kPieceSize) ended_ = !step(out);
    return !out->empty();
  }

 private:
  // Decodes the next line onto out; false at the end of the body.
  bool step(std::string *out);
  bool step_qp(std::string *out);
  bool step_base64(std::string *out);
  bool step_uuencode(std::string *out);
  bool step_plain(std::string *out);

  FILE *in_;
  BodyReader reader_;
  TransferEncoding encoding_;
  bool text_;
  Base64DecoderPtr base64_;
  char buf_[kLineSize];
  unsigned char decoded_[kLineSize];
  // An empty line is held back, since the line end before a boundary
  // belongs to the boundary.
  const char *held_ = nullptr;
  bool continuation_ = false;  // plain: the previous read filled the buffer
  bool begun_ = false;         // uuencode: the begin line was seen
  bool ended_ = false;
};

bool BodyDecoder::step(std::string *out) {
  switch (encoding_) {
    case CTE_QUOTED_PRINTABLE:
      return step_qp(out);
    case CTE_BASE64:
      return step_base64(out);
    case CTE_X_UUENCODE:
      return step_uuencode(out);
    default:
      return step_plain(out);
  }
}

bool BodyDecoder::step_qp(std::string *out) {
  if (!reader_.next(buf_)) {
    if (held_ != nullptr && !reader_.has_boundary()) *out += held_;
    return false;
  }
  if (held_ != nullptr) {
    *out += held_;
    held_ = nullptr;
  }
  if (is_empty_line(buf_)) {
    held_ = buf_[0] == '\r' ? "\r\n" : "\n";
    return true;
  }
  int len = qp_decode_text_line(buf_);
  append_bytes(out, buf_, len);
  return true;
}

bool BodyDecoder::step_base64(std::string *out) {
  if (!reader_.next(buf_)) return false;
  int len = base64_decoder_decode(base64_.get(), buf_, decoded_);
  if (len < 0) {
    g_warning("Bad BASE64 content\n");
    return false;
  }
  append_bytes(out, decoded_, len);
  return true;
}

bool BodyDecoder::step_uuencode(std::string *out) {
  if (!reader_.next(buf_)) return false;
  if (!begun_) {
    begun_ = strncmp(buf_, "begin ", 6) == 0;
    return true;
  }
  int len = uudecode_line(decoded_, buf_);
  if (len == 0) return false;
  if (len < 0) {
    g_warning("Bad UUENCODE content(%d)\n", len);
    return false;
  }
  append_bytes(out, decoded_, len);
  return true;
}

// 7bit, 8bit and unknown encodings: copied line by line; text gets CR LF.
bool BodyDecoder::step_plain(std::string *out) {
  if (!reader_.next(buf_)) {
    if (held_ != nullptr && !reader_.has_boundary()) *out += held_;
    return false;
  }
  size_t len = strlen(buf_);
  bool full = len == kLineSize - 1 && buf_[len - 1] != '\n';
  if (full && buf_[len - 1] == '\r') {
    // Never split a CR LF pair between two reads.
    ungetc('\r', in_);
    buf_[--len] = '\0';
  }
  if (held_ != nullptr) {
    *out += held_;
    held_ = nullptr;
  }
  if (!continuation_ && !full && is_empty_line(buf_)) {
    held_ = text_ || buf_[0] == '\r' ? "\r\n" : "\n";
    return true;
  }
  if (full) {
    append_bytes(out, buf_, len);
  } else if (text_) {
    append_crlf_line(out, buf_, len);
  } else {
    append_bytes(out, buf_, len);
  }
  continuation_ = full;
  return true;
}

// Ends every line of what a stream holds in exactly one CR LF, a line at a
// time.
class LineBreakNormalizer : public PullProducer {
 public:
  explicit LineBreakNormalizer(FILE *in) : in_(in) {}

  bool more(std::string *out, bool *failed) override {
    while (out->size() < kPieceSize && fgets(buf_, sizeof(buf_), in_)) {
      size_t len = strlen(buf_);
      if (len == kLineSize - 1 && buf_[len - 1] != '\n') {
        if (buf_[len - 1] == '\r') {
          ungetc('\r', in_);
          buf_[--len] = '\0';
        }
        append_bytes(out, buf_, len);
        continue;
      }
      append_crlf_line(out, buf_, len);
    }
    if (out->empty() && ferror(in_)) *failed = true;
    return !out->empty();
  }

 private:
  FILE *in_;
  char buf_[kLineSize];
};

// The normalizer over a stream of its own, which it owns.
class OwningNormalizer : public PullProducer {
 public:
  explicit OwningNormalizer(FilePtr in)
      : in_(std::move(in)), normalizer_(in_.get()) {}
  bool more(std::string *out, bool *failed) override {
    return normalizer_.more(out, failed);
  }

 private:
  FilePtr in_;
  LineBreakNormalizer normalizer_;
};

// What decodes the body at infp's position: quoted-printable and base64
// text is decoded first and then given CR LF line ends on the way out.
// NULL after perror when no stream can be made for the first stage.
std::unique_ptr<PullProducer> body_decoder(FILE *infp, MimeInfo *mimeinfo) {
  MimeType type = procmime_classify_content_type(mimeinfo->content_type);
  bool text = type == MIME_TEXT || type == MIME_TEXT_HTML;
  auto decoder = std::make_unique<BodyDecoder>(infp, mimeinfo, text);
  bool two_stages = text && (mimeinfo->encoding_type == CTE_QUOTED_PRINTABLE ||
                             mimeinfo->encoding_type == CTE_BASE64);
  if (!two_stages) return decoder;
  FilePtr decoded(pull_stream_new(std::move(decoder)));
  if (decoded == nullptr) {
    perror("tmpfile");
    return nullptr;
  }
  return std::make_unique<OwningNormalizer>(std::move(decoded));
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

  std::unique_ptr<PullProducer> decoder = body_decoder(infp, mimeinfo);
  if (decoder == nullptr) return nullptr;
  std::string piece;
  bool failed = false;
  while (decoder->more(&piece, &failed)) {
    if (!piece.empty()) fwrite(piece.data(), 1, piece.size(), outfp);
    piece.clear();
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

FILE *procmime_decode_content_stream(FILE *infp, MimeInfo *mimeinfo) {
  if (!precondition(infp != nullptr, "procmime_decode_content_stream",
                    "infp != NULL"))
    return nullptr;
  if (!precondition(mimeinfo != nullptr, "procmime_decode_content_stream",
                    "mimeinfo != NULL"))
    return nullptr;
  std::unique_ptr<PullProducer> decoder = body_decoder(infp, mimeinfo);
  if (decoder == nullptr) return nullptr;
  FILE *fp = pull_stream_new(std::move(decoder));
  if (fp == nullptr) perror("tmpfile");
  return fp;
}

int procmime_normalize_lbreak(FILE *infp, FILE *outfp) {
  if (!precondition(infp != nullptr, "procmime_normalize_lbreak",
                    "infp != NULL"))
    return -1;
  if (!precondition(outfp != nullptr, "procmime_normalize_lbreak",
                    "outfp != NULL"))
    return -1;
  LineBreakNormalizer normalizer(infp);
  std::string piece;
  bool failed = false;
  while (normalizer.more(&piece, &failed)) {
    fwrite(piece.data(), 1, piece.size(), outfp);
    piece.clear();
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
