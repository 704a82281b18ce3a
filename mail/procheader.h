// Reading the header block of an RFC 822 message: one field at a time from a
// table of wanted names, the whole block into a message descriptor, and the
// dates of every historical format. Lines are read through a fixed
// 8192-byte buffer; longer fields are cut.
#ifndef BRENVOK_MAIL_PROCHEADER_H_
#define BRENVOK_MAIL_PROCHEADER_H_

#include <glib.h>

#include <cstdio>
#include <ctime>

#include "mail/procmsg.h"

// Size of every header line and field buffer.
inline constexpr int kHeaderBufferSize = 8192;

struct KnownHeader {
  const char *name;  // with its colon, matched as a prefix ignoring case
  bool unfold;       // join continuation lines into one with single spaces
};

// Reads the next field whose name is in table (ended by a NULL name) into
// buf and returns its table index; -1 at the empty line that ends the block
// or at the end of the stream. The value follows the name in buf.
// REQUIRES: buf, fp and table != NULL.
int procheader_read_field(char *buf, int size, FILE *fp,
                          const KnownHeader *table);

// Message files up to this size are read whole by procheader_parse_file(),
// and the MIME scan and the text extraction read that copy instead of
// opening the file again. Larger ones, rare in mail, are read from the file
// each time, so that a big message is not held in memory whole.
inline constexpr long kKeptMessageSize = 1L << 20;

// Returns a new descriptor of the message file at path (free it with
// procmsg_msginfo_release()), or NULL when it is no regular file or cannot
// be read (the system error on standard error). full adds Cc: and X-Face:.
// A file of 1 to kKeptMessageSize bytes is kept in content.
MsgInfo *procheader_parse_file(const char *path, guint32 permanent_flags,
                               guint32 temporary_flags, bool full);
// The same for a message given in memory: the descriptor keeps a reference
// to bytes in content, from which the MIME scan and the text extraction read
// the message whatever its size; size is their length, mtime and file_path
// stay unset. NULL with the system error ("procheader_parse_bytes:
// fmemopen") on standard error when no stream can be made over them, or for
// NULL bytes (precondition warning).
MsgInfo *procheader_parse_bytes(GBytes *bytes, guint32 permanent_flags,
                                guint32 temporary_flags, bool full);
// The same for the header block at the stream's position; never NULL. size,
// mtime and file_path stay unset.
// REQUIRES: fp != NULL.
MsgInfo *procheader_parse_fp(FILE *fp, guint32 permanent_flags,
                             guint32 temporary_flags, bool full);

// Returns the time a Date: value names (UTC seconds), 0 when it cannot be
// parsed. When out is given, also writes the local time there as text (at
// most len - 1 bytes).
// REQUIRES: text != NULL.
time_t procheader_parse_date(char *out, const char *text, size_t len);
// Writes time as local "%y/%m/%d(%a) %H:%M" text into out.
void procheader_format_local_date(char *out, size_t len, time_t time);
// Returns local time's offset from UTC at time in seconds; -1 (with a
// precondition warning) when either cannot be computed.
int tzoffset_sec(time_t time);
// Returns the offset a zone token names in seconds ("+0900", "GMT", "EST",
// military letters), or -1 for none.
int tzname_offset_sec(const char *zone);
// Puts the stripped text of each <...> item of value at the front of list
// (as new g_malloc'd strings), skipping empty ones, and stops at a "<"
// without a ">"; returns the new list. REQUIRES: value != NULL.
GSList *collect_message_ids(GSList *list, const char *value);
// Returns the display name of an address (new string, g_free it): the
// quoted phrase, the text outside <...>, or a (comment).
// REQUIRES: address != NULL.
char *procheader_extract_display_name(const char *address);

#endif  // BRENVOK_MAIL_PROCHEADER_H_
