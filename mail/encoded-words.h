// Header values to UTF-8: raw 8-bit bytes converted with the message's
// charset, and RFC 2047 encoded words ("=?charset?B|Q?text?=") decoded.
// Results are new g_malloc'd strings; nothing here fails.
#ifndef BRENVOK_MAIL_ENCODED_WORDS_H_
#define BRENVOK_MAIL_ENCODED_WORDS_H_

// Returns value as UTF-8 with its encoded words decoded. hint (may be NULL)
// is the message's declared charset, used for raw non-ASCII bytes.
// REQUIRES: value != NULL.
char *conv_header_to_utf8(const char *value, const char *hint);
// Returns text with every encoded word replaced by its UTF-8 text; white
// space between two encoded words is dropped.
// REQUIRES: text != NULL.
char *decode_encoded_words(const char *text);
// Decodes the "Q" encoding of len bytes of text (len -1: to its NUL) into out
// and NUL-terminates it; returns the bytes written. REQUIRES: out and text
// != NULL, out holds len + 1 bytes.
int q_encoding_decode(char *out, const char *text, int len);

#endif  // BRENVOK_MAIL_ENCODED_WORDS_H_
