// Structured header values: a main value followed by ";"-separated
// parameters, with quoted values, RFC 2231 continuations and charset-tagged
// values, and RFC 2047 encoded words in name and filename.
#ifndef BRENVOK_MAIL_MIME_PARAMS_H_
#define BRENVOK_MAIL_MIME_PARAMS_H_

#include <glib.h>

#include <memory>

struct MimeParameter {
  char *name;   // as written, without its RFC 2231 marker (g_malloc'd)
  char *value;  // unquoted and decoded to UTF-8 (g_malloc'd)
};

struct MimeParameterSet {
  char *value;         // the text before the first ";", stripped
  GSList *parameters;  // of MimeParameter *, in order of appearance
};

// Parses text (not modified) and returns a new set, never NULL; free it with
// procmime_free_parameters(). Malformed parameters end the list with a
// warning; what was collected before stays.
// REQUIRES: text != NULL.
MimeParameterSet *procmime_parse_mime_parameter(const char *text);
// Frees the set, its parameters and their texts; NULL is ignored.
void procmime_free_parameters(MimeParameterSet *set);

// Owning pointer for C++ callers.
struct MimeParameterSetFree {
  void operator()(MimeParameterSet *set) const {
    procmime_free_parameters(set);
  }
};
using MimeParameterSetPtr =
    std::unique_ptr<MimeParameterSet, MimeParameterSetFree>;

// Stores new copies (g_free them) of the main value and of the first
// charset (comments and blanks removed), name and boundary parameters in the
// outputs that are not NULL; an absent parameter leaves its output alone.
// REQUIRES: text != NULL.
void procmime_split_content_type(const char *text, char **type, char **charset,
                                 char **name, char **boundary);

// Returns text converted from charset to UTF-8, or a copy when charset is
// NULL or unknown.
char *param_value_to_utf8(const char *text, const char *charset);
// Returns a copy of text with each "%XX" decoded; a "%" without two hex
// digits after it is dropped.
// REQUIRES: text != NULL.
char *decode_percent_escapes(const char *text);

#endif  // BRENVOK_MAIL_MIME_PARAMS_H_
