// A streaming HTML-to-text converter: reads an HTML body line by line,
// converts each line to UTF-8, and returns plain text in chunks. Tags go,
// a few block tags become line breaks, entities are decoded, white space
// collapses outside pre, comments, style and script produce nothing.
#ifndef BRENVOK_HTML_HTML_PARSER_H_
#define BRENVOK_HTML_HTML_PARSER_H_

#include <cstdio>
#include <memory>
#include <string_view>

#include "charset/code-conv.h"

struct HtmlParser;

// Returns a new parser over fp, converting with conv (both borrowed; they
// must outlive the parser); NULL when either is NULL (precondition warning).
HtmlParser *html_parser_new(FILE *fp, ConvConverter *conv);
// Returns a new parser over HTML in memory, read as the lines of a stream
// holding it would be read; text and conv are borrowed. NULL when conv is
// NULL (precondition warning).
HtmlParser *html_parser_new_for_text(std::string_view text,
                                     ConvConverter *conv);
// Returns the next chunk of text, owned by the parser and valid until the
// next call (possibly empty), or NULL when the input is exhausted.
// REQUIRES: parser != NULL.
const char *html_parser_next(HtmlParser *parser);
// Frees the parser; the file and the converter are left alone.
void html_parser_free(HtmlParser *parser);

// Owning pointer for C++ callers.
struct HtmlParserFree {
  void operator()(HtmlParser *parser) const { html_parser_free(parser); }
};
using HtmlParserPtr = std::unique_ptr<HtmlParser, HtmlParserFree>;

#endif  // BRENVOK_HTML_HTML_PARSER_H_
