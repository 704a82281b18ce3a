// The readable text of one text or HTML part: transfer-decoded, converted
// to UTF-8 line by line, or reduced from HTML to text.
#ifndef BRENVOK_MAIL_TEXT_CONTENT_H_
#define BRENVOK_MAIL_TEXT_CONTENT_H_

#include <cstdio>

#include "mail/procmime.h"

// Returns a new read-only stream of the part's text in out_charset (NULL:
// UTF-8), made a few lines at a time as it is read; fclose it. infp is the
// open message file, whose position changes; it must stay open and
// untouched until the stream is closed. A body that cannot be read to its
// end shows as a read error of the stream (ferror), after the warning
// "procmime_get_text_content(): Can't read the message". NULL for a part
// that is not text or HTML (precondition warning) or when the body cannot
// be decoded.
FILE *procmime_get_text_content(MimeInfo *mimeinfo, FILE *infp,
                                const char *out_charset);

#endif  // BRENVOK_MAIL_TEXT_CONTENT_H_
