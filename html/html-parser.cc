#include "html/html-parser.h"

#include <glib.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/mem-stream.h"
#include "util/owned.h"
#include "util/precondition.h"
#include "util/string-utils.h"

namespace {

constexpr int kLineSize = 8192;
constexpr size_t kMaxTagText = 8191;
// Bytes between "&" and ";" in the longest entity ("&Scaron;").
constexpr size_t kMaxEntityBody = 6;

const char kRule[] = "------------------------------------------------\n";

using EntityTable = std::unordered_map<std::string, std::string>;

// The Latin-1 entities of HTML 4, U+00A0 to U+00FF in order.
const char *const kLatin1Names[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar",
    "sect",   "uml",    "copy",   "ordf",   "laquo",  "not",    "shy",
    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",
    "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",
    "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",
    "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute",
    "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",
    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",
    "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
    "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute",
    "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave", "uacute",
    "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

std::string utf8_of(gunichar c) {
  char buf[8];
  int n = g_unichar_to_utf8(c, buf);
  return std::string(buf, n);
}

const EntityTable &entities() {
  static const EntityTable *table = [] {
    auto *t = new EntityTable{
        {"&lt;", "<"},     {"&gt;", ">"},     {"&amp;", "&"},
        {"&quot;", "\""},  {"&#133;", "..."}, {"&#146;", "'"},
        {"&#150;", "-"},   {"&#153;", "™"},   {"&#156;", "œ"},
        {"&trade;", "™"},  {"&OElig;", "Œ"},  {"&oelig;", "œ"},
        {"&Scaron;", "Š"}, {"&scaron;", "š"}, {"&Yuml;", "Ÿ"},
        {"&circ;", "ˆ"},   {"&tilde;", "˜"},  {"&fnof;", "ƒ"},
    };
    for (int i = 0; i < 96; i++) {
      std::string key = std::string("&") + kLatin1Names[i] + ";";
      (*t)[key] = i == 0 ? " " : utf8_of(0xA0 + i);
    }
    return t;
  }();
  return *table;
}

bool is_html_space(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// True for the characters that end a run of plain text.
bool ends_text(char c) { return is_html_space(c) || c == '&' || c == '<'; }

bool ascii_isspace(char c) { return g_ascii_isspace(c); }

}  // namespace

struct HtmlParser {
  FILE *fp;             // the input, or NULL for text in memory
  LineReader text{{}};  // the text in memory when fp is NULL
  ConvConverter *conv;
  const EntityTable *entities;
  std::string chunk;
  std::string buf;  // converted input not yet consumed
  size_t bufp = 0;  // read position in buf
  bool at_line_start = true;
  bool blank_line = true;
  bool pending_space = false;
  bool pre = false;
  bool eof = false;  // the input is exhausted
  // Once the input is exhausted, where each searched text is known to be
  // absent from to the end: later searches from there fail at once, so that
  // many unterminated comments or tags cost linear time.
  std::unordered_map<std::string, size_t> absent_from;

  bool read_line();
  void append_char(char c);
  void append_str(std::string_view s);
  void update_flags();
  void parse_entity();
  void parse_tag();
  // Finds needle in buf from start on, reading more lines while it is not
  // there; returns its offset or npos at the end of the input.
  size_t search(size_t start, const char *needle, bool nocase);
  void handle_tag(std::string_view text);
};

bool HtmlParser::read_line() {
  char line[kLineSize];
  if (eof || !(fp != nullptr ? fgets(line, sizeof(line), fp) != nullptr
                             : text.next(line, sizeof(line)))) {
    eof = true;
    return false;
  }
  if (conv_converter_keeps(conv, line)) {
    buf += line;
    return true;
  }
  GCharPtr converted(conv_converter_run(conv, line));
  if (converted == nullptr) converted.reset(conv_ensure_utf8(line));
  buf += converted.get();
  return true;
}

void HtmlParser::update_flags() {
  size_t n = chunk.size();
  at_line_start = n > 0 && chunk[n - 1] == '\n';
  blank_line = n > 1 && chunk[n - 1] == '\n' && chunk[n - 2] == '\n';
}

void HtmlParser::append_char(char c) {
  if (!pre && pending_space) {
    chunk += ' ';
    pending_space = false;
  }
  chunk += c;
  update_flags();
}

void HtmlParser::append_str(std::string_view s) {
  if (s.empty()) return;
  if (!pre && pending_space) {
    chunk += ' ';
    pending_space = false;
  }
  chunk += s;
  update_flags();
}

size_t HtmlParser::search(size_t start, const char *needle, bool nocase) {
  if (eof) {
    auto known = absent_from.find(needle);
    if (known != absent_from.end() && known->second <= start)
      return std::string::npos;
  }
  size_t from = start;
  size_t len = strlen(needle);
  for (;;) {
    // Only text that has not been searched yet is looked at again, so that
    // an unterminated comment costs time linear in its size.
    const char *hay = buf.c_str() + from;
    const char *found =
        nocase ? find_substring_nocase(hay, needle) : strstr(hay, needle);
    if (found != nullptr) return found - buf.c_str();
    size_t searched_to = buf.size();
    if (!read_line()) {
      size_t &absent = absent_from.try_emplace(needle, start).first->second;
      absent = std::min(absent, start);
      return std::string::npos;
    }
    from = searched_to >= len ? std::max(from, searched_to - len + 1) : from;
  }
}

void HtmlParser::parse_entity() {
  size_t limit = std::min(buf.size(), bufp + 1 + kMaxEntityBody + 1);
  size_t semicolon = std::string::npos;
  for (size_t i = bufp + 1; i < limit; i++) {
    if (buf[i] == ';') {
      semicolon = i;
      break;
    }
  }
  if (semicolon == std::string::npos) {
    append_char('&');
    bufp++;
    return;
  }
  std::string entity = buf.substr(bufp, semicolon + 1 - bufp);
  bufp = semicolon + 1;

  auto it = entities->find(entity);
  if (it != entities->end()) {
    append_str(it->second);
    return;
  }
  if (entity.size() > 2 && entity[1] == '#' && g_ascii_isdigit(entity[2])) {
    gunichar code = static_cast<gunichar>(
        g_ascii_strtoull(entity.c_str() + 2, nullptr, 10));
    if (code >= 0x20 && code <= 0x7E) {
      append_char(static_cast<char>(code));
      return;
    }
    // NUL and what is no character (surrogates) stay as written, so that
    // the text remains valid UTF-8.
    if (code != 0 && g_unichar_validate(code)) {
      append_str(utf8_of(code));
      return;
    }
  }
  append_str(entity);
}

void HtmlParser::handle_tag(std::string_view text) {
  if (text.empty() || text[0] == '!') return;

  // The name ends at white space, or at a "/" that is not its first
  // character, which also ends the tag.
  size_t i = 0;
  while (i < text.size() && !ascii_isspace(text[i]) &&
         !(text[i] == '/' && i > 0))
    i++;
  // Every name acted on is short: a longer one is lowered only as far as
  // the heading test looks.
  char lowered[8];
  size_t lowered_len = std::min(i, sizeof(lowered));
  for (size_t k = 0; k < lowered_len; k++)
    lowered[k] = g_ascii_tolower(text[k]);
  std::string_view name(lowered, lowered_len);
  const size_t name_len = i;

  if (i < text.size() && text[i] != '/') {
    // Attributes are not kept, but a broken quote is worth a warning.
    while (i < text.size()) {
      while (i < text.size() && ascii_isspace(text[i])) i++;
      if (i >= text.size() || text[i] == '/') break;
      while (i < text.size() && text[i] != '=' && !ascii_isspace(text[i])) i++;
      size_t j = i;
      while (j < text.size() && ascii_isspace(text[j])) j++;
      if (j >= text.size() || text[j] != '=') continue;
      j++;
      while (j < text.size() && ascii_isspace(text[j])) j++;
      if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
        size_t close = text.find(text[j], j + 1);
        if (close == std::string_view::npos) {
          g_warning("html_get_tag(): syntax error in tag: '%s'\n",
                    std::string(text).c_str());
          break;
        }
        i = close + 1;
      } else {
        while (j < text.size() && !ascii_isspace(text[j])) j++;
        i = j;
      }
    }
  }

  bool heading = name_len >= 2 && name[0] == 'h' && g_ascii_isdigit(name[1]);
  bool heading_end = name_len >= 3 && name[0] == '/' && name[1] == 'h' &&
                     g_ascii_isdigit(name[2]);
  // A name cut short above matches none of those below.
  if (name_len > sizeof(lowered) - 1) name = std::string_view();
  if (name == "br") {
    pending_space = false;
    append_char('\n');
  } else if (name == "p") {
    pending_space = false;
    if (!blank_line) {
      if (!at_line_start) append_char('\n');
      append_char('\n');
    }
  } else if (name == "/table" || heading_end) {
    if (!blank_line) {
      pending_space = false;
      if (!at_line_start) append_char('\n');
      append_char('\n');
    }
  } else if (name == "div" || name == "ul" || name == "li" || name == "table" ||
             name == "tr" || name == "/div" || name == "/ul" || name == "/li" ||
             heading) {
    if (!at_line_start) {
      pending_space = false;
      append_char('\n');
    }
  } else if (name == "hr") {
    if (!at_line_start) {
      pending_space = false;
      append_char('\n');
    }
    append_str(kRule);
  } else if (name == "pre") {
    pre = true;
  } else if (name == "/pre") {
    pre = false;
  }
}

void HtmlParser::parse_tag() {
  if (buf.compare(bufp, 4, "<!--") == 0) {
    size_t start = bufp + 4;
    size_t end = search(start, "-->", false);
    bufp = end != std::string::npos ? end + 3 : start;
    return;
  }
  // Both elements start with an "s"; most tags do not.
  const char first = bufp + 1 < buf.size() ? buf[bufp + 1] : '\0';
  for (const char *element : {"style", "script"}) {
    if (first != 's' && first != 'S') break;
    size_t len = strlen(element) + 1;
    if (buf.size() - bufp < len ||
        g_ascii_strncasecmp(buf.c_str() + bufp + 1, element, len - 1) != 0)
      continue;
    size_t start = bufp + len;
    std::string closing = std::string("</") + element;
    size_t close = search(start, closing.c_str(), true);
    if (close == std::string::npos) {
      bufp = start;
      return;
    }
    size_t after = close + closing.size();
    size_t gt = search(after, ">", false);
    bufp = gt != std::string::npos ? gt + 1 : after;
    return;
  }

  size_t start = bufp + 1;
  size_t gt = search(start, ">", false);
  if (gt == std::string::npos) {
    bufp = start;  // no tag after all: what follows is content
    return;
  }
  std::string_view text(buf.data() + start, std::min(gt - start, kMaxTagText));
  bufp = gt + 1;
  size_t b = 0, e = text.size();
  while (b < e && g_ascii_isspace(text[b])) b++;
  while (e > b && g_ascii_isspace(text[e - 1])) e--;
  handle_tag(text.substr(b, e - b));
}

HtmlParser *html_parser_new(FILE *fp, ConvConverter *conv) {
  if (!precondition(fp != nullptr, "html_parser_new", "fp != NULL"))
    return nullptr;
  if (!precondition(conv != nullptr, "html_parser_new", "conv != NULL"))
    return nullptr;
  HtmlParser *parser = new HtmlParser;
  parser->fp = fp;
  parser->conv = conv;
  parser->entities = &entities();
  return parser;
}

HtmlParser *html_parser_new_for_text(std::string_view text,
                                     ConvConverter *conv) {
  if (!precondition(conv != nullptr, "html_parser_new_for_text",
                    "conv != NULL"))
    return nullptr;
  HtmlParser *parser = new HtmlParser;
  parser->fp = nullptr;
  parser->text = LineReader(text);
  parser->conv = conv;
  parser->entities = &entities();
  return parser;
}

const char *html_parser_next(HtmlParser *parser) {
  parser->chunk.clear();
  if (parser->bufp >= parser->buf.size()) {
    parser->buf.clear();
    parser->bufp = 0;
    parser->absent_from.clear();
    if (!parser->read_line()) return nullptr;
    if (parser->buf.empty()) return parser->chunk.c_str();
  }

  while (parser->bufp < parser->buf.size()) {
    char c = parser->buf[parser->bufp];
    if (is_html_space(c)) {
      if (c == '\r' && parser->bufp + 1 < parser->buf.size() &&
          parser->buf[parser->bufp + 1] == '\n')
        c = parser->buf[++parser->bufp];
      parser->bufp++;
      if (parser->pre) {
        parser->append_char(c);
      } else if (!parser->at_line_start) {
        parser->pending_space = true;
      }
    } else if (c == '&') {
      parser->parse_entity();
    } else if (c == '<') {
      if (!parser->chunk.empty()) return parser->chunk.c_str();
      parser->parse_tag();
    } else {
      // A run of plain text goes in at once.
      size_t end = parser->bufp + 1;
      while (end < parser->buf.size() && !ends_text(parser->buf[end])) end++;
      parser->append_str(std::string_view(parser->buf.data() + parser->bufp,
                                          end - parser->bufp));
      parser->bufp = end;
    }
  }
  return parser->chunk.c_str();
}

void html_parser_free(HtmlParser *parser) { delete parser; }
