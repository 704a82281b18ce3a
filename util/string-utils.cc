/*
 * Searches, cleans and cuts C strings, and reports file errors. The edits work in place: they
 * never lengthen the string, so the caller's buffer suffices, and they return the pointer they
 * were given.
 */
#include "util/string-utils.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

const char *find_substring_nocase(const char *haystack, const char *needle) {
  size_t haystack_len = strlen(haystack);
  size_t needle_len = strlen(needle);
  // An empty needle is never found, unlike with strstr.
  if (needle_len == 0 || needle_len > haystack_len) return nullptr;
  for (size_t i = 0; i + needle_len <= haystack_len; i++) {
    if (g_ascii_strncasecmp(haystack + i, needle, needle_len) == 0)
      return haystack + i;
  }
  return nullptr;
}

char *strip_trailing_newlines(char *str) {
  size_t len = strlen(str);
  while (len > 0 && (str[len - 1] == '\r' || str[len - 1] == '\n'))
    str[--len] = '\0';
  return str;
}

// size must be at least 1, since the NUL is written even when nothing else fits. With size 4,
// "abcdef" becomes "abc".
char *copy_string_bounded(char *dest, const char *src, size_t size) {
  size_t n = 0;
  while (n + 1 < size && src[n] != '\0') {
    dest[n] = src[n];
    n++;
  }
  dest[n] = '\0';
  return dest;
}

// Removes nested groups whole, with the space after them: "a (b (c)) d" becomes "a d". An unclosed
// group goes up to the end. open and close must differ, because open is tested first.
char *remove_bracketed(char *str, char open, char close) {
  char *p = str;
  while ((p = strchr(p, open)) != nullptr) {
    char *q = p + 1;
    int depth = 1;
    for (; *q != '\0'; q++) {
      if (*q == open) {
        depth++;
      } else if (*q == close && --depth == 0) {
        q++;
        break;
      }
    }
    while (g_ascii_isspace(*q)) q++;
    memmove(p, q, strlen(q) + 1);
  }
  return str;
}

// Text before the first quote stays and text after the second is dropped: say "hi" now becomes say
// hi. With fewer than two quotes nothing changes.
char *extract_quoted(char *str, char quote) {
  char *first = strchr(str, quote);
  if (first == nullptr) return str;
  char *second = strchr(first + 1, quote);
  if (second == nullptr) return str;
  size_t len = second - first - 1;
  memmove(first, first + 1, len);
  first[len] = '\0';
  return str;
}

namespace {

// Shared by extract_bracketed() and its escaping variant.
char *extract_groups(char *str, char open, char close, bool escapes) {
  std::string out;
  bool first = true;
  const char *p = str;
  while ((p = strchr(p, open)) != nullptr) {
    p++;
    if (!first) out += ' ';
    first = false;
    int depth = 1;
    for (; *p != '\0'; p++) {
      // The backslash is dropped and the next character taken as it is, so an escaped bracket does
      // not count towards the depth. A backslash at the very end is kept.
      if (escapes && *p == '\\' && p[1] != '\0') {
        out += *++p;
        continue;
      }
      if (*p == open) {
        depth++;
      } else if (*p == close && --depth == 0) {
        p++;
        break;
      }
      out += *p;
    }
  }
  memcpy(str, out.c_str(), out.size() + 1);  // never longer than str
  return str;
}

}  // namespace

char *extract_bracketed(char *str, char open, char close) {
  return extract_groups(str, open, close, false);
}

char *extract_bracketed_with_escape(char *str, char open, char close) {
  return extract_groups(str, open, close, true);
}

// A missing closing quote is accepted here, unlike in extract_quoted(): the text then runs to the
// end.
char *extract_quoted_with_escape(char *str, char quote) {
  char *first = strchr(str, quote);
  if (first == nullptr) return str;
  char *out = first;
  for (const char *p = first + 1; *p != '\0' && *p != quote; p++) {
    if (*p == '\\' && p[1] != '\0') p++;
    *out++ = *p;
  }
  *out = '\0';
  return str;
}

char *remove_all_space(char *str) {
  char *out = str;
  for (const char *p = str; *p != '\0'; p++)
    if (!strchr(" \t\r\n\v\f", *p)) *out++ = *p;
  *out = '\0';
  return str;
}

char *replace_control_chars(char *str, char c) {
  // Bytes are compared unsigned; otherwise those from 0x80 up, as in UTF-8 text, could be negative
  // and be replaced too.
  for (char *p = str; *p != '\0'; p++)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = c;
  return str;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void report_file_error(const char *path, const char *prefix) {
  // Writing the path may change errno, and perror must describe the caller's error.
  int saved = errno;
  fprintf(stderr, "%s: ", path);
  fflush(stderr);
  errno = saved;
  perror(prefix);
}
