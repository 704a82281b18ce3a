// Message data: what flows from filter to filter. A record owns all its
// strings (g_malloc'd) and bytes; setters copy, except set_content, which
// takes the buffer. Getters return pointers owned by the record, valid until
// it changes. A message comes from a file named by path or from bytes held
// in memory, never from both.
#ifndef BRENVOK_FILTER_MESSAGE_DATA_H_
#define BRENVOK_FILTER_MESSAGE_DATA_H_

#include <glib.h>

#include <cstddef>
#include <memory>

#include "util/pull-stream.h"

// Header attribute indexes; any other index addresses nothing.
enum {
  XMD_FROM = 0,
  XMD_TO = 1,
  XMD_CC = 2,
  XMD_SUBJECT = 3,
};

inline constexpr int kXMessageDataAttributes = 4;

struct XMessageData {
  char *mime_type;  // e.g. "message/rfc822" or "text/plain"
  char *file;       // path the content comes from, or NULL
  char *content;    // text, or NULL while not loaded
  char *attributes[kXMessageDataAttributes];  // From, To, Cc, Subject or NULL
  GBytes *bytes;  // the message given in memory, or NULL
  // What makes the content as it is read, while it is not loaded: owned by
  // the record, or NULL.
  PullProducer *reader;
};

// Returns a new record with copies of content (may be NULL) and mime_type;
// free with xfilter_message_data_free(). NULL if mime_type is NULL (warning).
XMessageData *xfilter_message_data_new(const char *content,
                                       const char *mime_type);
// Returns a new record with copies of file and mime_type whose content is read
// from the file on first request. NULL if either is NULL (warning); the file
// is not opened here.
XMessageData *xfilter_message_data_read_file(const char *file,
                                             const char *mime_type);
// Returns a new record holding a copy of the size bytes at bytes (a whole
// message, which may hold NUL bytes; "" with size 0 is an empty message) and
// of mime_type; the caller's buffer may change or go as soon as this
// returns. Filters read the message from that copy as they would read a
// file with those bytes. NULL if bytes or mime_type is NULL (warning).
XMessageData *xfilter_message_data_new_from_bytes(const char *bytes,
                                                  size_t size,
                                                  const char *mime_type);
// Returns a new record with a copy of mime_type over the size bytes at
// bytes, as xfilter_message_data_new_from_bytes() but without a copy of
// them: the caller keeps them unchanged until every record made from this
// one is freed (a filter chain's records go with its result). NULL if bytes
// or mime_type is NULL (warning).
XMessageData *xfilter_message_data_new_over_bytes(const char *bytes,
                                                  size_t size,
                                                  const char *mime_type);
// Frees all strings, the bytes, the reader and the record; NULL is ignored.
void xfilter_message_data_free(XMessageData *msgdata);

// Frees the current content and takes ownership of content (g_malloc'd, may
// be NULL).
void xfilter_message_data_set_content(XMessageData *msgdata, char *content);
// Drops the content (and any reader of it) and takes reader, which makes
// the content on first request: a later filter can take the reader and
// read the content piece by piece instead, never holding it whole.
// REQUIRES: reader != NULL.
void xfilter_message_data_set_content_reader(
    XMessageData *msgdata, std::unique_ptr<PullProducer> reader);
// Returns the reader of a content not loaded yet and takes it from the
// record, whose content is then NULL; NULL when there is none (the content
// is loaded, or comes from the file or the bytes). NULL for a NULL msgdata
// (warning).
std::unique_ptr<PullProducer> xfilter_message_data_take_content_reader(
    XMessageData *msgdata);
// Drops the content and any bytes (the content is read again from the new
// file) and copies file.
void xfilter_message_data_set_file(XMessageData *msgdata, const char *file);
// Replaces attribute index with a copy of value, or with append appends a
// newline and value to it. A NULL value or an index outside 0..3 is ignored.
void xfilter_message_data_set_attribute(XMessageData *msgdata, int index,
                                        const char *value, int append);
// Replaces each attribute of dest with a copy of src's; an attribute src
// lacks is cleared. Mime type, file and content are left alone.
void xfilter_message_data_copy_attributes(XMessageData *dest,
                                          const XMessageData *src);

// Return the stored string or NULL; NULL for a NULL msgdata (warning).
const char *xfilter_message_data_get_mime_type(const XMessageData *msgdata);
const char *xfilter_message_data_get_file(const XMessageData *msgdata);
// Returns the message's bytes when it was given in memory, owned by the
// record (g_bytes_ref them to keep them longer), or NULL; NULL for a NULL
// msgdata (warning).
GBytes *xfilter_message_data_get_bytes(const XMessageData *msgdata);
const char *xfilter_message_data_get_attribute(const XMessageData *msgdata,
                                               int index);
// Returns the content, reading it from the file first when it is not loaded
// or, for a message given in memory, copying its bytes (text up to the first
// NUL byte, if any, like a file's), or reading all its reader makes; NULL
// when there is neither content nor bytes nor a readable file (a later call
// tries the file again) or the reader failed (it is dropped). NULL for a
// NULL msgdata (warning).
const char *xfilter_message_data_get_content(XMessageData *msgdata);

// True when mime_type is not NULL and begins with "text/" in any case: the
// input every text filter handles.
bool xfilter_is_text_type(const char *mime_type);

// Returns a new NUL-terminated buffer with the whole file (g_free it), "" for
// an empty file, NULL on any failure (silently) or for a NULL file (warning).
char *xfilter_utils_get_file_contents(const char *file);

// Owning pointer for C++ callers.
struct XMessageDataFree {
  void operator()(XMessageData *msgdata) const {
    xfilter_message_data_free(msgdata);
  }
};
using XMessageDataPtr = std::unique_ptr<XMessageData, XMessageDataFree>;

#endif  // BRENVOK_FILTER_MESSAGE_DATA_H_
