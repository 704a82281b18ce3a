#include "util/string-utils.h"

#include <glib.h>

#include <cstring>

const char *find_substring_nocase(const char *haystack, const char *needle) {
  size_t haystack_len = strlen(haystack);
  size_t needle_len = strlen(needle);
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

char *copy_string_bounded(char *dest, const char *src, size_t size) {
  size_t n = 0;
  while (n + 1 < size && src[n] != '\0') {
    dest[n] = src[n];
    n++;
  }
  dest[n] = '\0';
  return dest;
}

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
