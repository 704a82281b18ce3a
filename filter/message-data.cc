/*
 * Builds, changes and frees the records that carry a message between filters, and loads their
 * content only when it is asked for. A record can hold several sources at once, and
 * xfilter_message_data_get_content() tries them in a fixed order: text already loaded, then the
 * reader, then the bytes, then the file. Whatever it loads is kept in the content field, so a
 * setter that changes the source also has to clear the sources ahead of it, or the old text would
 * still be returned. A NULL record is reported through precondition() and the call ends early,
 * except that freeing NULL is silent.
 */
#include "filter/message-data.h"

#include <cstring>
#include <string>

#include "filter/filter-debug.h"
#include "util/precondition.h"

namespace {

// Accepts 0 to 3: -1 fails the first test and 4 the second. The attribute setter and getter both
// ask here before they touch the array.
bool valid_index(int index) {
  return index >= 0 && index < kXMessageDataAttributes;
}

}  // namespace

XMessageData *xfilter_message_data_new(const char *content,
                                       const char *mime_type) {
  if (!precondition(mime_type != nullptr, "xfilter_message_data_new",
                    "mime_type != NULL"))
    return nullptr;
  // The zeroed record makes each pointer not set below NULL, which the getters take as absent and
  // xfilter_message_data_free() can handle.
  XMessageData *msgdata = g_new0(XMessageData, 1);
  msgdata->mime_type = g_strdup(mime_type);
  msgdata->content = g_strdup(content);
  return msgdata;
}

XMessageData *xfilter_message_data_read_file(const char *file,
                                             const char *mime_type) {
  if (!precondition(file != nullptr, "xfilter_message_data_read_file",
                    "file != NULL"))
    return nullptr;
  if (!precondition(mime_type != nullptr, "xfilter_message_data_read_file",
                    "mime_type != NULL"))
    return nullptr;
  XMessageData *msgdata = g_new0(XMessageData, 1);
  msgdata->mime_type = g_strdup(mime_type);
  msgdata->file = g_strdup(file);
  return msgdata;
}

XMessageData *xfilter_message_data_new_from_bytes(const char *bytes,
                                                  size_t size,
                                                  const char *mime_type) {
  if (!precondition(bytes != nullptr, "xfilter_message_data_new_from_bytes",
                    "bytes != NULL"))
    return nullptr;
  if (!precondition(mime_type != nullptr, "xfilter_message_data_new_from_bytes",
                    "mime_type != NULL"))
    return nullptr;
  XMessageData *msgdata = g_new0(XMessageData, 1);
  msgdata->mime_type = g_strdup(mime_type);
  msgdata->bytes = g_bytes_new(bytes, size);
  return msgdata;
}

XMessageData *xfilter_message_data_new_over_bytes(const char *bytes,
                                                  size_t size,
                                                  const char *mime_type) {
  if (!precondition(bytes != nullptr, "xfilter_message_data_new_over_bytes",
                    "bytes != NULL"))
    return nullptr;
  if (!precondition(mime_type != nullptr, "xfilter_message_data_new_over_bytes",
                    "mime_type != NULL"))
    return nullptr;
  XMessageData *msgdata = g_new0(XMessageData, 1);
  msgdata->mime_type = g_strdup(mime_type);
  // The GBytes neither copies nor frees this buffer, so the unref in xfilter_message_data_free()
  // leaves the caller's memory alone.
  msgdata->bytes = g_bytes_new_static(bytes, size);
  return msgdata;
}

void xfilter_message_data_free(XMessageData *msgdata) {
  if (msgdata == nullptr) return;
  // The reader is a C++ object released from a unique_ptr, so it needs delete; the strings and the
  // record come from GLib and need g_free().
  delete msgdata->reader;
  if (msgdata->bytes != nullptr) g_bytes_unref(msgdata->bytes);
  g_free(msgdata->mime_type);
  g_free(msgdata->file);
  g_free(msgdata->content);
  for (char *attribute : msgdata->attributes) g_free(attribute);
  g_free(msgdata);
}

void xfilter_message_data_set_content(XMessageData *msgdata, char *content) {
  if (!precondition(msgdata != nullptr, "xfilter_message_data_set_content",
                    "msgdata != NULL"))
    return;
  // Passing the buffer the record already holds must not free it, or content would point at freed
  // memory.
  if (msgdata->content != content) g_free(msgdata->content);
  msgdata->content = content;
  // With a NULL content, a reader left here would be run by the next get_content() and bring the
  // old text back.
  delete msgdata->reader;
  msgdata->reader = nullptr;
}

void xfilter_message_data_set_content_reader(
    XMessageData *msgdata, std::unique_ptr<PullProducer> reader) {
  if (!precondition(msgdata != nullptr,
                    "xfilter_message_data_set_content_reader",
                    "msgdata != NULL"))
    return;
  // Loaded text is returned before a reader is looked at, so the new reader would not run while
  // this stayed. The bytes and the file name are kept.
  g_free(msgdata->content);
  msgdata->content = nullptr;
  delete msgdata->reader;
  msgdata->reader = reader.release();
}

std::unique_ptr<PullProducer> xfilter_message_data_take_content_reader(
    XMessageData *msgdata) {
  if (!precondition(msgdata != nullptr,
                    "xfilter_message_data_take_content_reader",
                    "msgdata != NULL"))
    return nullptr;
  std::unique_ptr<PullProducer> reader(msgdata->reader);
  // Ownership has moved to the returned pointer; left set, the reader would be deleted twice.
  msgdata->reader = nullptr;
  return reader;
}

void xfilter_message_data_set_file(XMessageData *msgdata, const char *file) {
  if (!precondition(msgdata != nullptr, "xfilter_message_data_set_file",
                    "msgdata != NULL"))
    return;
  g_free(msgdata->content);
  msgdata->content = nullptr;
  delete msgdata->reader;
  msgdata->reader = nullptr;
  // Bytes are tried before the file, so any left here would hide the new one.
  if (msgdata->bytes != nullptr) g_bytes_unref(msgdata->bytes);
  msgdata->bytes = nullptr;
  char *copy = g_strdup(file);  // file may point into the old name
  g_free(msgdata->file);
  msgdata->file = copy;
}

void xfilter_message_data_set_attribute(XMessageData *msgdata, int index,
                                        const char *value, int append) {
  if (!precondition(msgdata != nullptr, "xfilter_message_data_set_attribute",
                    "msgdata != NULL"))
    return;
  if (value == nullptr || !valid_index(index)) return;
  char *&attribute = msgdata->attributes[index];
  // The new string is built before the old one is freed, since value may point into it. Appending
  // "b" to "a" gives "a\nb"; appending to an empty slot is a plain copy with no leading newline.
  char *updated = (append && attribute != nullptr)
                      ? g_strconcat(attribute, "\n", value, nullptr)
                      : g_strdup(value);
  g_free(attribute);
  attribute = updated;
}

void xfilter_message_data_copy_attributes(XMessageData *dest,
                                          const XMessageData *src) {
  if (!precondition(dest != nullptr, "xfilter_message_data_copy_attributes",
                    "dest != NULL"))
    return;
  if (!precondition(src != nullptr, "xfilter_message_data_copy_attributes",
                    "src != NULL"))
    return;
  // Copying a record onto itself would free each string and then read it.
  if (dest == src) return;
  for (int i = 0; i < kXMessageDataAttributes; i++) {
    g_free(dest->attributes[i]);
    dest->attributes[i] = g_strdup(src->attributes[i]);
  }
}

const char *xfilter_message_data_get_mime_type(const XMessageData *msgdata) {
  if (!precondition(msgdata != nullptr, "xfilter_message_data_get_mime_type",
                    "msgdata != NULL"))
    return nullptr;
  return msgdata->mime_type;
}

const char *xfilter_message_data_get_file(const XMessageData *msgdata) {
  if (!precondition(msgdata != nullptr, "xfilter_message_data_get_file",
                    "msgdata != NULL"))
    return nullptr;
  return msgdata->file;
}

GBytes *xfilter_message_data_get_bytes(const XMessageData *msgdata) {
  if (!precondition(msgdata != nullptr, "xfilter_message_data_get_bytes",
                    "msgdata != NULL"))
    return nullptr;
  return msgdata->bytes;
}

const char *xfilter_message_data_get_attribute(const XMessageData *msgdata,
                                               int index) {
  if (!precondition(msgdata != nullptr, "xfilter_message_data_get_attribute",
                    "msgdata != NULL"))
    return nullptr;
  if (!valid_index(index)) return nullptr;
  return msgdata->attributes[index];
}

const char *xfilter_message_data_get_content(XMessageData *msgdata) {
  if (!precondition(msgdata != nullptr, "xfilter_message_data_get_content",
                    "msgdata != NULL"))
    return nullptr;
  if (msgdata->content != nullptr) return msgdata->content;
  if (msgdata->reader != nullptr) {
    // The reader leaves the record before it is read, so it is destroyed on success and failure
    // alike and no half-read one stays behind.
    std::unique_ptr<PullProducer> reader(msgdata->reader);
    msgdata->reader = nullptr;
    GString *text = g_string_new(nullptr);
    std::string piece;
    bool failed = false;
    while (reader->more(&piece, &failed)) {
      g_string_append_len(text, piece.data(), piece.size());
      // Emptied each round so that no text is added twice, even if more() appends to piece.
      piece.clear();
    }
    // Text gathered before a failure is thrown away, so a partial message is not cached as if it
    // were whole.
    if (failed) {
      g_string_free(text, TRUE);
      return nullptr;
    }
    msgdata->content = g_string_free(text, FALSE);
    return msgdata->content;
  }
  if (msgdata->bytes != nullptr) {
    gsize size;
    const void *data = g_bytes_get_data(msgdata->bytes, &size);
    char *text = static_cast<char *>(g_malloc(size + 1));
    // GLib may give a NULL data pointer for empty bytes, which memcpy() must not get even for size
    // 0. The result is then "", not NULL.
    if (size > 0) memcpy(text, data, size);
    text[size] = '\0';
    msgdata->content = text;
    return msgdata->content;
  }
  if (msgdata->file == nullptr) return nullptr;
  xfilter_debug_print(
      "xfilter_message_data_get_content: getting file content: %s\n",
      msgdata->file);
  // Stays NULL when the file cannot be read, so the next call tries again.
  msgdata->content = xfilter_utils_get_file_contents(msgdata->file);
  return msgdata->content;
}

bool xfilter_is_text_type(const char *mime_type) {
  // "TEXT/html" passes, while "text" fails because its end is compared with the slash.
  return mime_type != nullptr &&
         g_ascii_strncasecmp(mime_type, "text/", 5) == 0;
}

char *xfilter_utils_get_file_contents(const char *file) {
  if (!precondition(file != nullptr, "xfilter_utils_get_file_contents",
                    "file != NULL"))
    return nullptr;
  char *contents = nullptr;
  // Passing no error pointer keeps failures silent, and the length is dropped, so callers see only
  // the terminating NUL.
  if (!g_file_get_contents(file, &contents, nullptr, nullptr)) return nullptr;
  return contents;
}
