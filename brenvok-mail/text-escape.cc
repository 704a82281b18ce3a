/*
 * Builds escaped copies of text for output that programs read, one function for JSON and one for
 * tab-separated fields. Both go through the input from front to back and append to a new string.
 */
#include "brenvok-mail/text-escape.h"

#include <glib.h>

#include <cstdio>

std::string json_string(std::string_view s) {
  std::string out = "\"";
  const char *p = s.data();
  const char *end = p + s.size();
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const char *valid_end = nullptr;
      g_utf8_validate_len(p, end - p, &valid_end);
      if (valid_end > p) {
        out.append(p, valid_end - p);
        p = valid_end;
        continue;
      }
    }
    char buf[8];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    p++;
  }
  out += '"';
  return out;
}

std::string tsv_field(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        // Doubling the backslash keeps a backslash followed by t in the text distinct from an
        // escaped tab.
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}
