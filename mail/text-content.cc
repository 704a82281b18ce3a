#include "mail/text-content.h"

#include <glib.h>
#include <libintl.h>

#include <cstring>
#include <memory>
#include <string>

#include "charset/code-conv.h"
#include "html/html-parser.h"
#include "mail/decode.h"
#include "util/owned.h"
#include "util/precondition.h"
#include "util/pull-stream.h"

namespace {

constexpr int kLineSize = 8192;
// Enough text for one piece handed on.
constexpr size_t kPieceSize = 64 * 1024;

// Makes the text of one part from its decoded body, a few lines at a time:
// each line of a text part converted (a line that cannot be converted is
// kept as read, and one warning at the end tells of it), an HTML part
// reduced to text as it is read.
class TextProducer : public PullProducer {
 public:
  TextProducer(FilePtr decoded, FILE *infp, bool html, const char *charset,
               const char *out_charset)
      : decoded_(std::move(decoded)),
        infp_(infp),
        conv_(conv_converter_new(charset, out_charset)) {
    if (html) parser_.reset(html_parser_new(decoded_.get(), conv_.get()));
  }

  bool more(std::string *out, bool *failed) override {
    if (ended_) return false;
    while (out->size() < kPieceSize) {
      if (!(parser_ != nullptr ? next_html(out) : next_line(out))) {
        ended_ = true;
        break;
      }
    }
    if (ended_ && !finish()) {
      *failed = true;
      out->clear();
    }
    return !out->empty();
  }

 private:
  bool next_line(std::string *out) {
    if (fgets(line_, sizeof(line_), decoded_.get()) == nullptr) return false;
    if (conv_converter_keeps(conv_.get(), line_)) {
      *out += line_;
      return true;
    }
    GCharPtr converted(conv_converter_run(conv_.get(), line_));
    if (converted != nullptr) {
      *out += converted.get();
    } else {
      *out += line_;
      conversion_failed_ = true;
    }
    return true;
  }

  bool next_html(std::string *out) {
    const char *chunk = html_parser_next(parser_.get());
    if (chunk == nullptr) return false;
    *out += chunk;
    return true;
  }

  // At the end of the body: false when it was cut short by a read error,
  // which makes what was read no text of the part.
  bool finish() {
    if (ferror(infp_) || ferror(decoded_.get())) {
      g_warning("procmime_get_text_content(): Can't read the message\n");
      return false;
    }
    if (conversion_failed_)
      g_warning(
          "%s",
          gettext("procmime_get_text_content(): Code conversion failed.\n"));
    return true;
  }

  FilePtr decoded_;
  FILE *infp_;  // the message, read through decoded_
  ConvConverterPtr conv_;
  HtmlParserPtr parser_;  // for an HTML part
  char line_[kLineSize];
  bool conversion_failed_ = false;
  bool ended_ = false;
};

}  // namespace

FILE *procmime_get_text_content(MimeInfo *mimeinfo, FILE *infp,
                                const char *out_charset) {
  const char *op = "procmime_get_text_content";
  if (!precondition(mimeinfo != nullptr, op, "mimeinfo != NULL"))
    return nullptr;
  if (!precondition(infp != nullptr, op, "infp != NULL")) return nullptr;
  if (!precondition(mimeinfo->mime_type == MIME_TEXT ||
                        mimeinfo->mime_type == MIME_TEXT_HTML,
                    op,
                    "mimeinfo->mime_type == MIME_TEXT || "
                    "mimeinfo->mime_type == MIME_TEXT_HTML"))
    return nullptr;

  if (fseek(infp, mimeinfo->fpos, SEEK_SET) < 0) {
    perror("fseek");
    return nullptr;
  }
  char line[kLineSize];
  while (fgets(line, sizeof(line), infp) != nullptr)
    if (line[0] == '\r' || line[0] == '\n') break;

  FilePtr decoded(procmime_decode_content_stream(infp, mimeinfo));
  if (decoded == nullptr) return nullptr;
  FILE *text = pull_stream_new(std::make_unique<TextProducer>(
      std::move(decoded), infp, mimeinfo->mime_type == MIME_TEXT_HTML,
      mimeinfo->charset, out_charset));
  if (text == nullptr) perror("tmpfile");
  return text;
}
