/*
 * Extracts a part in one pass: the headers are skipped in the message file, the body is
 * transfer-decoded into a string, and that string is converted into a memory stream that goes to
 * the caller. Plain text is converted line by line, while HTML is pulled in chunks from a parser
 * that holds the converter. Write errors are checked once, after all the output.
 */
#include "mail/text-content.h"

#include <glib.h>
#include <libintl.h>

#include <cstring>
#include <memory>
#include <string>

#include "charset/code-conv.h"
#include "html/html-parser.h"
#include "mail/decode.h"
#include "util/mem-stream.h"
#include "util/owned.h"
#include "util/precondition.h"

namespace {

constexpr int kLineSize = 8192;

// Converts each line of a text part; a line that cannot be converted is kept
// as read, and one warning tells of it.
void convert_text(const std::string &decoded, FILE *out, const char *charset,
                  const char *out_charset) {
  char line[kLineSize];
  bool failed = false;
  ConvConverterPtr conv(conv_converter_new(charset, out_charset));
  LineReader lines(decoded);
  while (lines.next(line, sizeof(line))) {
    if (conv_converter_keeps(conv.get(), line)) {
      fputs(line, out);
      continue;
    }
    GCharPtr converted(conv_converter_run(conv.get(), line));
    if (converted != nullptr) {
      fputs(converted.get(), out);
    } else {
      // The unconverted bytes stay in the output, so a bad line costs neither its own text nor the
      // lines after it.
      fputs(line, out);
      failed = true;
    }
  }
  if (failed)
    g_warning(
        "%s",
        gettext("procmime_get_text_content(): Code conversion failed.\n"));
}

// The parser is given a raw pointer to conv, so conv is declared first and therefore destroyed
// last.
void convert_html(const std::string &decoded, FILE *out, const char *charset,
                  const char *out_charset) {
  ConvConverterPtr conv(conv_converter_new(charset, out_charset));
  HtmlParserPtr parser(html_parser_new_for_text(decoded, conv.get()));
  while (const char *chunk = html_parser_next(parser.get())) fputs(chunk, out);
}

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
  // fpos leads to the part's headers; reading through the blank line, LF or CRLF, leaves infp at
  // the first byte of the body, where decoding starts.
  char line[kLineSize];
  while (fgets(line, sizeof(line), infp) != nullptr)
    if (line[0] == '\r' || line[0] == '\n') break;

  // Read straight from memory once decoded.
  const std::string *contents = nullptr;
  FilePtr decoded(procmime_decode_content_in_memory(infp, mimeinfo, &contents));
  if (decoded == nullptr) return nullptr;
  // A body cut short by a read error is not the part's text.
  if (ferror(infp)) {
    g_warning("procmime_get_text_content(): Can't read the message\n");
    return nullptr;
  }
  FilePtr out(mem_stream_new());
  if (out == nullptr) {
    perror("tmpfile");
    return nullptr;
  }

  if (mimeinfo->mime_type == MIME_TEXT) {
    convert_text(*contents, out.get(), mimeinfo->charset, out_charset);
  } else {
    convert_html(*contents, out.get(), mimeinfo->charset, out_charset);
  }

  // The fputs results above are not checked. Flushing forces out buffered bytes, and the stream's
  // sticky error flag then tells of an earlier failed write. Both checks must precede rewind,
  // which clears that flag.
  if (fflush(out.get()) != 0) {
    perror("fflush");
    return nullptr;
  }
  if (ferror(out.get())) {
    g_warning("procmime_get_text_content(): Can't write to temporary file\n");
    return nullptr;
  }
  rewind(out.get());
  return out.release();
}
