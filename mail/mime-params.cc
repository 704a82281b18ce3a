/*
 * Splits a header value at its first ";" into the main value and a list of name and value pairs.
 * Parser walks the pairs once, joins values sent in numbered sections (RFC 2231) and undoes
 * percent escapes before add_parameter() puts the result on the set. Malformed input ends the walk
 * early but keeps the parameters found up to there. procmime_split_content_type() picks its few
 * from that list, and procmime_free_parameters() releases the set.
 */
#include "mail/mime-params.h"

#include <cstring>
#include <string>

#include "charset/code-conv.h"
#include "mail/encoded-words.h"
#include "util/owned.h"
#include "util/string-utils.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return g_ascii_isspace(c); }

// Trims blanks (and other ASCII white space) off both ends.
std::string trimmed(const char *from, const char *to) {
  while (from < to && is_space(*from)) from++;
  while (to > from && is_space(to[-1])) to--;
  return std::string(from, to - from);
}

// Takes over value, which must come from g_malloc, and copies name. Appending keeps the order of
// the input, which lets procmime_split_content_type() prefer the first of two equal names.
void add_parameter(MimeParameterSet *set, const std::string &name,
                   char *value) {
  MimeParameter *param = g_new0(MimeParameter, 1);
  param->name = g_strdup(name.c_str());
  param->value = value;
  set->parameters = g_slist_append(set->parameters, param);
}

// Sections gather in pending_value_ until a parameter without a number, or the end of the walk,
// completes them. charset_ outlives the section that named it, because the sections after it need
// it too.
class Parser {
 public:
  Parser(MimeParameterSet *set, const char *whole) : set_(set), whole_(whole) {}
  void run(const char *params);

 private:
  void complete_pending();

  MimeParameterSet *set_;
  const char *whole_;  // the input as given, for warnings
  std::string pending_name_;
  std::string pending_value_;
  bool pending_ = false;
  std::string charset_;
  std::string language_;
  int previous_section_ = -1;
};

// Conversion waits until the sections are joined, since a multibyte character may be split between
// two of them.
void Parser::complete_pending() {
  if (!pending_) return;
  add_parameter(
      set_, pending_name_,
      param_value_to_utf8(pending_value_.c_str(),
                          charset_.empty() ? nullptr : charset_.c_str()));
  pending_ = false;
  pending_name_.clear();
  pending_value_.clear();
}

void Parser::run(const char *p) {
  for (;;) {
    while (*p == ';' || is_space(*p)) p++;
    if (*p == '\0') break;

    const char *eq = p;
    while (*eq != '\0' && *eq != '=' && *eq != ';' && *eq != '\r' &&
           *eq != '\n')
      eq++;
    if (*eq != '=') break;  // no "=": this and every later one are ignored

    const char *value_start = eq + 1;
    while (is_space(*value_start)) value_start++;
    const char *value_end = value_start;
    bool quoted = false;
    if (*value_end == '"') {
      quoted = true;
      value_end++;
    }
    for (; *value_end != '\0'; value_end++) {
      // Inside quotes ";" and line ends belong to the value: for a="x;y"; b=z the scan passes the
      // first ";" and stops at the second.
      if (quoted) {
        if (*value_end == '"') quoted = false;
        continue;
      }
      if (*value_end == ';' || *value_end == '\r' || *value_end == '\n') break;
    }

    std::string attribute(p, eq - p);
    while (!attribute.empty() && is_blank(attribute.back()))
      attribute.pop_back();
    std::string value = trimmed(value_start, value_end);
    if (!value.empty() && value[0] == '"') {
      GCharPtr copy(g_strdup(value.c_str()));
      extract_quoted(copy.get(), '"');
      value = copy.get();
    }

    bool encoded = false;
    int section = -1;
    size_t star = attribute.empty() || attribute[0] == '*'
                      ? std::string::npos
                      : attribute.find('*');
    if (star != std::string::npos) {
      // "name*" is encoded, "name*1" is section 1 and "name*1*" is both; the attribute is cut to
      // "name" in each case.
      const char *after = attribute.c_str() + star + 1;
      if (*after == '\0') {
        encoded = true;
      } else if (g_ascii_isdigit(*after)) {
        char *digits_end;
        gint64 n = g_ascii_strtoll(after, &digits_end, 10);
        if (*digits_end == '*') encoded = true;
        // Numbers must run 0, 1, 2 without a gap: previous_section_ is -1 at the start and after
        // an unnumbered parameter, so 0 has to come first. This also keeps n small enough for the
        // cast below.
        if (n != previous_section_ + 1) {
          g_warning("procmime_parse_mime_parameter(): invalid count: %s\n",
                    whole_);
          break;
        }
        section = static_cast<int>(n);
      } else {
        g_warning("procmime_parse_mime_parameter(): invalid name: %s\n",
                  whole_);
        break;
      }
      attribute.resize(star);
    }

    if (encoded) {
      // The form is charset'language'text: in "utf-8'en'%E2%82%AC" the ticks are at 5 and 8, which
      // leaves "%E2%82%AC" as the value. Splitting comes before the percent escapes are decoded,
      // so an escaped tick (%27) is not taken for a separator.
      size_t tick = value.find('\'');
      if (tick != std::string::npos) {
        if (tick > 0) charset_ = value.substr(0, tick);
        size_t tick2 = value.find('\'', tick + 1);
        if (tick2 != std::string::npos) {
          if (tick2 > tick + 1)
            language_ = value.substr(tick + 1, tick2 - tick - 1);
          value = value.substr(tick2 + 1);
        }
      }
    }

    if (section >= 0) {
      if (section > 0 && pending_) {
        if (attribute != pending_name_) {
          g_warning(
              "procmime_parse_mime_parameter(): mismatch parameter name: %s\n",
              whole_);
          break;
        }
      } else {
        pending_name_ = attribute;
      }
      if (encoded) {
        // Decoded section by section, because encoded and plain ones may be mixed and a "%" in a
        // plain one is just text.
        pending_value_ += GCharPtr(decode_percent_escapes(value.c_str())).get();
      } else {
        pending_value_ += value;
      }
      pending_ = true;
    } else {
      complete_pending();
      char *final_value;
      if (encoded) {
        GCharPtr decoded(decode_percent_escapes(value.c_str()));
        final_value = param_value_to_utf8(
            decoded.get(), charset_.empty() ? nullptr : charset_.c_str());
      } else if (g_ascii_strcasecmp(attribute.c_str(), "name") == 0 ||
                 g_ascii_strcasecmp(attribute.c_str(), "filename") == 0) {
        final_value = conv_header_to_utf8(value.c_str(), nullptr);
      } else {
        final_value = g_strdup(value.c_str());
      }
      add_parameter(set_, attribute, final_value);
    }

    previous_section_ = section;
    if (*value_end == '\0') break;
    p = value_end + 1;
  }
  // Each break above leads here, so sections gathered before a malformed parameter still reach the
  // set.
  complete_pending();
}

}  // namespace

MimeParameterSet *procmime_parse_mime_parameter(const char *text) {
  MimeParameterSet *set = g_new0(MimeParameterSet, 1);
  const char *semicolon = strchr(text, ';');
  const char *end = semicolon != nullptr ? semicolon : text + strlen(text);
  set->value = g_strdup(trimmed(text, end).c_str());
  if (semicolon == nullptr) return set;

  const char *params = semicolon + 1;
  GCharPtr converted;
  // The two-byte characters after ESC $ may contain the bytes of ";", "=" or a quote, so the text
  // has to be converted before the parser looks for separators.
  if (conv_locale_is_japanese() && strstr(params, "\x1B$") != nullptr) {
    // Raw ISO-2022-JP in the parameters, as some Japanese mailers send.
    converted.reset(conv_guesstoutf8(params));
    params = converted.get();
  }
  Parser(set, text).run(params);
  return set;
}

void procmime_free_parameters(MimeParameterSet *set) {
  if (set == nullptr) return;
  for (GSList *l = set->parameters; l != nullptr; l = l->next) {
    MimeParameter *param = static_cast<MimeParameter *>(l->data);
    g_free(param->name);
    g_free(param->value);
    g_free(param);
  }
  g_slist_free(set->parameters);
  g_free(set->value);
  g_free(set);
}

// An output whose parameter is absent is left untouched, so callers must set it beforehand; a NULL
// output is skipped. Strings handed out are copies that outlive the set.
void procmime_split_content_type(const char *text, char **type, char **charset,
                                 char **name, char **boundary) {
  MimeParameterSetPtr set(procmime_parse_mime_parameter(text));
  if (type != nullptr) *type = g_strdup(set->value);
  struct {
    const char *key;
    char **out;
    bool found;
  } wanted[] = {{"charset", charset, false},
                {"name", name, false},
                {"boundary", boundary, false}};
  for (GSList *l = set->parameters; l != nullptr; l = l->next) {
    MimeParameter *param = static_cast<MimeParameter *>(l->data);
    for (auto &w : wanted) {
      if (w.out == nullptr || w.found ||
          g_ascii_strcasecmp(param->name, w.key) != 0)
        continue;
      w.found = true;
      *w.out = g_strdup(param->value);
      if (w.out == charset) {
        remove_bracketed(*w.out, '(', ')');
        g_strstrip(*w.out);
      }
    }
  }
}

char *param_value_to_utf8(const char *text, const char *charset) {
  if (charset != nullptr) {
    char *converted = conv_string_convert(text, charset, "UTF-8");
    if (converted != nullptr) return converted;
  }
  return g_strdup(text);
}

// "a%20b" gives "a b", and "%zz" gives "zz". p[2] is read only once p[1] has proved a hex digit,
// so a "%" at the very end does not read past the NUL.
char *decode_percent_escapes(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p != '%') {
      out += *p;
    } else if (hex_digit_value(p[1]) >= 0 && hex_digit_value(p[2]) >= 0) {
      out +=
          static_cast<char>(hex_digit_value(p[1]) * 16 + hex_digit_value(p[2]));
      p += 2;
    }
    // A "%" without two hex digits after it is dropped.
  }
  return g_strdup(out.c_str());
}
