/*
 * Turns bytes into escaped text and reads one such form back. tsv_field() and escape_bytes() take
 * the two-character escapes from short_escape(), and unescape_bytes() accepts the same four plus
 * \xHH. escape_bytes() alternates between a run that GLib finds to be valid UTF-8 and the one byte
 * that stopped it, until nothing is left. No state is kept between calls, and only
 * unescape_bytes() reports failure.
 */
#include "util/text-escape.h"

#include <glib.h>

#include <cstdio>

namespace {

void append_hex(std::string &out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

// The escape of a tab, line feed, carriage return or backslash; NULL for
// any other byte.
const char *short_escape(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

// Appends bytes that are valid UTF-8, escaping the control bytes among them.
void append_valid(std::string &out, std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // bytes below 0x20.
    unsigned char b = static_cast<unsigned char>(c);
    // The backslash has to be escaped itself: a literal \x41 in the input becomes \\x41, which
    // reads back as those four characters and not as A.
    if (const char *escaped = short_escape(c))
      out += escaped;
    else if (b < 0x20 || b == 0x7f)
      append_hex(out, b);
    else
      out += c;
  }
}

int hex_value(char c) {
  return g_ascii_isxdigit(c) ? g_ascii_xdigit_value(c) : -1;
}

}  // namespace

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

// Other control bytes and invalid UTF-8 pass through unchanged.
std::string tsv_field(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (const char *escaped = short_escape(c))
      out += escaped;
    else
      out += c;
  }
  return out;
}

std::string hex_escape(unsigned char byte) {
  std::string out;
  append_hex(out, byte);
  return out;
}

std::string escape_bytes(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  while (!token.empty()) {
    const gchar *end = nullptr;
    g_utf8_validate(token.data(), static_cast<gssize>(token.size()), &end);
    size_t valid = end - token.data();
    append_valid(out, token.substr(0, valid));
    token.remove_prefix(valid);
    if (token.empty()) break;
    // A NUL byte stops validation but is plain control byte, the rest a
    // byte that starts no valid sequence here.
    append_hex(out, static_cast<unsigned char>(token[0]));
    // Dropping a single byte lets the next round pick up valid text right behind it: the bytes a,
    // 0xff, b give a\xffb.
    token.remove_prefix(1);
  }
  return out;
}

bool unescape_bytes(std::string_view text, std::string *token,
                    std::string *why) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()),
                       nullptr)) {
    *why = "token is not UTF-8 (escape such bytes as \\xHH)";
    return false;
  }
  // From here on a failure leaves in *token what was decoded before the bad input.
  token->clear();
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      *why = "unescaped control byte in token";
      return false;
    }
    if (b != '\\') {
      *token += text[i];
      continue;
    }
    // A backslash at the very end gets NUL here and so is refused as an unknown escape.
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (next) {
      case '\\':
        *token += '\\';
        i++;
        break;
      case 't':
        *token += '\t';
        i++;
        break;
      case 'n':
        *token += '\n';
        i++;
        break;
      case 'r':
        *token += '\r';
        i++;
        break;
      case 'x': {
        int hi = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        int lo = i + 3 < text.size() ? hex_value(text[i + 3]) : -1;
        if (hi < 0 || lo < 0) {
          *why = "\\x needs two hex digits";
          return false;
        }
        *token += static_cast<char>(hi * 16 + lo);
        // Together with the loop's own i++ this passes all four characters; \x1f gives 1 * 16 + 15
        // = 31.
        i += 3;
        break;
      }
      default:
        *why = "unknown escape in token";
        return false;
    }
  }
  return true;
}
