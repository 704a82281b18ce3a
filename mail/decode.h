// Transfer decoding of one MIME part's body: 7bit and 8bit copied,
// quoted-printable, base64 and uuencode decoded; text parts get CR LF line
// ends. Line based, through 8192-byte buffers.
#ifndef BRENVOK_MAIL_DECODE_H_
#define BRENVOK_MAIL_DECODE_H_

#include <cstdio>
#include <memory>
#include <string>

#include "mail/procmime.h"

// Decodes the body at infp's position (up to the parent's next boundary
// line or the end) onto outfp, or onto a new memory stream when outfp is
// NULL, which is rewound and returned (fclose it).
// Returns the out stream, or NULL on failure.
FILE *procmime_decode_content(FILE *outfp, FILE *infp, MimeInfo *mimeinfo);
// Decodes as procmime_decode_content() does onto a new memory stream, and
// gives in *contents the decoded bytes, which go with the stream.
FILE *procmime_decode_content_in_memory(FILE *infp, MimeInfo *mimeinfo,
                                        const std::string **contents);
// Returns a new read-only stream over the decoded body at infp's position,
// decoded as procmime_decode_content() decodes it, a few lines at a time as
// the stream is read; fclose it. infp must stay open and untouched until
// then: a read error on it ends the body early, which only ferror(infp)
// tells. NULL after perror when no stream can be made, or for a NULL
// argument (precondition warning).
FILE *procmime_decode_content_stream(FILE *infp, MimeInfo *mimeinfo);
// Copies infp to outfp ending every line in exactly one CR LF. Returns 0,
// or -1 for a NULL stream (precondition warning).
int procmime_normalize_lbreak(FILE *infp, FILE *outfp);

// A base64 decoder that carries an incomplete group from line to line.
struct Base64Decoder {
  int pending;  // characters of the current group so far, 0 to 4
  char group[4];
};

Base64Decoder *base64_decoder_new(void);
void base64_decoder_free(Base64Decoder *decoder);

// Owning pointer for C++ callers.
struct Base64DecoderFree {
  void operator()(Base64Decoder *decoder) const {
    base64_decoder_free(decoder);
  }
};
using Base64DecoderPtr = std::unique_ptr<Base64Decoder, Base64DecoderFree>;
// Decodes one line into out (room for 3/4 of its length plus 3) and returns
// the bytes written, or -1 for a character outside the alphabet.
int base64_decoder_decode(Base64Decoder *decoder, const char *in,
                          unsigned char *out);

// Decodes a quoted-printable line in place; returns its new length.
// REQUIRES: line != NULL.
int qp_decode_text_line(char *line);
// Decodes one uuencoded line into out (at least 45 bytes); returns the byte
// count, 0 for the end line, -1 for a bad character, -2 for a bad length.
// REQUIRES: line != NULL.
int uudecode_line(unsigned char *out, const char *line);

#endif  // BRENVOK_MAIL_DECODE_H_
