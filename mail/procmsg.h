// The message descriptor: what the header block of a message file says, and
// where the file is. A descriptor owns all its texts (g_malloc'd).
#ifndef BRENVOK_MAIL_PROCMSG_H_
#define BRENVOK_MAIL_PROCMSG_H_

#include <glib.h>

#include <cstdio>
#include <ctime>
#include <memory>

struct MsgInfo {
  gint32 size;              // file (or message) size in bytes
  time_t mtime;             // file modification time, 0 without a file
  time_t date_time;         // first Date: parsed, 0 if unparsable
  guint32 permanent_flags;  // from the caller; Seen: clears bits 0 and 1
  guint32 temporary_flags;  // from the caller; bit 29 for a multipart
  char *from_name;          // display name of from
  char *date;               // raw first Date:
  char *from;               // decoded first From:
  char *to;                 // decoded To: values joined by ", "
  char *cc;                 // decoded Cc: values joined by ", "
  char *newsgroups;         // Newsgroups: values joined by ","
  char *subject;            // decoded first Subject:
  char *message_id;         // first Message-Id: without brackets and blanks
  char *in_reply_to;        // the message replied to
  GSList *references;       // of char *, every References: id, newest first
  char *x_face;             // raw first X-Face:
  char *file_path;          // the message file, set by the caller; NULL
                            // for a message given in memory
  GBytes *content;          // the file's bytes when it was read whole, the
                            // message's bytes when it was given in memory,
                            // or NULL; procmsg_open_message() reads them
};

// Temporary flag set when the Content-Type is multipart.
inline constexpr guint32 kMsgMultipart = 0x20000000;

// Frees every text, the references, the content and the descriptor; NULL is
// ignored.
void procmsg_msginfo_release(MsgInfo *msginfo);

// Owning pointer for C++ callers.
struct MsgInfoRelease {
  void operator()(MsgInfo *msginfo) const { procmsg_msginfo_release(msginfo); }
};
using MsgInfoPtr = std::unique_ptr<MsgInfo, MsgInfoRelease>;

// Return a new copy of the file path (g_free it), or NULL; the two are one
// operation under two names, each reporting a NULL msginfo under its own.
char *procmsg_get_message_file_path(MsgInfo *msginfo);
char *procmsg_get_message_file(MsgInfo *msginfo);
// Opens the message file for reading ("rb"); NULL with the path and the
// system error ("procmsg_open_message: fopen") on standard error when it
// cannot be opened. When the file was read whole (content), the stream reads
// that copy instead, without opening the file again. A message given in
// memory (content without a file_path) is read from its bytes; NULL with
// the system error ("procmsg_open_message: fmemopen") when no stream can be
// made over them. Close it with fclose.
FILE *procmsg_open_message(MsgInfo *msginfo);
// Returns a read-only stream over the bytes, which must stay alive as long
// as it; NULL with errno set when it cannot be made. Empty bytes give a
// stream at its end. Close it with fclose.
// REQUIRES: bytes != NULL.
FILE *procmsg_open_bytes(GBytes *bytes);

// Returns the bytes from the stream's position to its end (the position is
// kept), or -1 after perror "ftell" or "fseek".
// REQUIRES: fp != NULL.
long get_remaining_file_size(FILE *fp);

#endif  // BRENVOK_MAIL_PROCMSG_H_
