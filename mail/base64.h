// The base64 block decoder shared by encoded words and transfer decoding.
#ifndef BRENVOK_MAIL_BASE64_H_
#define BRENVOK_MAIL_BASE64_H_

// Decodes complete 4-character groups of text (len -1: up to its NUL) into
// out and returns the number of bytes written. Stops at the first group with
// a character outside the alphabet; an incomplete last group is ignored.
// REQUIRES: out and text != NULL, out holds at least len / 4 * 3 bytes.
int base64_decode(unsigned char *out, const char *text, int len);

#endif  // BRENVOK_MAIL_BASE64_H_
