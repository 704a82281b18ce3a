// The MIME structure of a message file: a tree of parts with their types,
// encodings, charsets, names, file positions and sizes. Scanning decodes
// nothing; consumers seek to a part's fpos, skip its header block and read
// its body up to the next boundary line of the enclosing multipart.
#ifndef BRENVOK_MAIL_PROCMIME_H_
#define BRENVOK_MAIL_PROCMIME_H_

#include <glib.h>

#include <cstdio>
#include <memory>

#include "mail/procmsg.h"

// Classification of a part; a part is text when its value is at most 1.
enum MimeType {
  MIME_TEXT = 0,
  MIME_TEXT_HTML = 1,
  MIME_MESSAGE_RFC822 = 2,
  MIME_APPLICATION = 3,
  MIME_APPLICATION_OCTET_STREAM = 4,
  MIME_MULTIPART = 5,
  MIME_IMAGE = 6,
  MIME_AUDIO = 7,
  MIME_VIDEO = 8,
  MIME_UNKNOWN = 9,
};

enum TransferEncoding {
  CTE_7BIT = 0,
  CTE_8BIT = 1,
  CTE_QUOTED_PRINTABLE = 2,
  CTE_BASE64 = 3,
  CTE_X_UUENCODE = 4,
  CTE_UNKNOWN = 5,
};

// Nesting deeper than this is not scanned: such containers stay one part.
inline constexpr int kMaxMimeLevel = 64;

struct MimeInfo {
  char *encoding;  // Content-Transfer-Encoding as written, or NULL
  TransferEncoding encoding_type;
  MimeType mime_type;
  char *content_type;         // media type without parameters
  char *charset;              // charset parameter, comments removed
  char *name;                 // name parameter, decoded
  char *boundary;             // boundary parameter
  char *content_disposition;  // Content-Disposition without parameters
  char *filename;             // filename parameter, decoded
  gint32 fpos;                // offset of the part's header block
  gint32 size;                // header and body, up to the next boundary
  gint32 content_size;        // the body (base64: its decoded size)
  MimeInfo *owner;     // for an embedded message's root: the message part
  MimeInfo *sub;       // for a message part: the embedded message's root
  MimeInfo *next;      // next sibling
  MimeInfo *parent;    // enclosing multipart
  MimeInfo *children;  // first sub-part
  int level;           // nesting depth, 0 for the root
};

// Returns the root part of the message's file (free it with
// procmime_part_free_tree()), or NULL when the file cannot be opened.
MimeInfo *procmime_scan_message(MsgInfo *msginfo);
// Returns a new part for the header block at the stream's position, which
// is left after the block.
// REQUIRES: fp != NULL.
MimeInfo *procmime_scan_mime_header(FILE *fp);
// Scans the parts of a multipart or the message of a message/rfc822 part,
// the stream positioned after the part's header block.
void procmime_scan_multipart_message(MimeInfo *mimeinfo, FILE *fp);

// Returns a new part of MIME_UNKNOWN and CTE_UNKNOWN, all else zero.
MimeInfo *procmime_part_new(void);
// Frees the part, its later siblings and everything below them; NULL is
// ignored.
void procmime_part_free_tree(MimeInfo *mimeinfo);

// Owning pointer for C++ callers: frees the whole tree.
struct MimeInfoFreeTree {
  void operator()(MimeInfo *mimeinfo) const {
    procmime_part_free_tree(mimeinfo);
  }
};
using MimeInfoPtr = std::unique_ptr<MimeInfo, MimeInfoFreeTree>;
// Appends child to parent's children and sets its parent and level.
void procmime_part_append_child(MimeInfo *parent, MimeInfo *child);
// Returns the next part in depth-first pre-order, or NULL after the last.
MimeInfo *procmime_part_next(MimeInfo *mimeinfo);

// The handlers of the part header fields.
// REQUIRES: mimeinfo and value != NULL, for each of the three handlers.
void procmime_set_transfer_encoding(MimeInfo *mimeinfo, const char *value);
void procmime_set_content_type(MimeInfo *mimeinfo, const char *value);
void procmime_set_content_disposition(MimeInfo *mimeinfo, const char *value);

MimeType procmime_classify_content_type(const char *content_type);

// Returns "type/subtype" for the file name's extension from the mime.types
// files (new string, g_free it), or NULL.
// The files are read on the first lookup and their table kept.
char *procmime_type_from_filename(const char *filename);
// Forgets the table, so the next lookup reads the files again (the one in
// the settings directory as it is then).
void procmime_reset_mime_types(void);

#endif  // BRENVOK_MAIL_PROCMIME_H_
