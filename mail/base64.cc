/*
 * Decodes base64 four characters at a time: each gives six bits, and a group packs into one to
 * three bytes. Padding shortens its own group without ending the loop.
 */
#include "mail/base64.h"

#include <cstring>

namespace {

// The value of a base64 alphabet character, -1 for "=", -2 for others.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -1;
  return -2;
}

}  // namespace

int base64_decode(unsigned char *out, const char *text, int len) {
  if (len < 0) len = static_cast<int>(strlen(text));
  unsigned char *start = out;
  while (len >= 4 && *text != '\0') {
    int v0 = value_of(text[0]);
    int v1 = value_of(text[1]);
    int v2 = value_of(text[2]);
    int v3 = value_of(text[3]);
    // Padding is allowed only in the last two places; "bG8=" has values 27, 6, 60, -1 and gives
    // the two bytes "lo".
    if (v0 < 0 || v1 < 0 || v2 == -2 || v3 == -2) break;
    *out++ = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
    if (v2 >= 0) {
      *out++ = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
      if (v3 >= 0) *out++ = static_cast<unsigned char>((v2 << 6) | v3);
    }
    text += 4;
    len -= 4;
  }
  return static_cast<int>(out - start);
}
