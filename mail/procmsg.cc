#include "mail/procmsg.h"

#include <initializer_list>

#include "util/owned.h"
#include "util/precondition.h"
#include "util/string-utils.h"

void procmsg_msginfo_release(MsgInfo *msginfo) {
  if (msginfo == nullptr) return;
  for (char *text :
       {msginfo->from_name, msginfo->date, msginfo->from, msginfo->to,
        msginfo->cc, msginfo->newsgroups, msginfo->subject, msginfo->message_id,
        msginfo->in_reply_to, msginfo->x_face, msginfo->file_path})
    g_free(text);
  g_slist_free_full(msginfo->references, g_free);
  if (msginfo->content != nullptr) g_bytes_unref(msginfo->content);
  g_free(msginfo);
}

namespace {

char *copy_file_path(MsgInfo *msginfo, const char *operation) {
  if (!precondition(msginfo != nullptr, operation, "msginfo != NULL"))
    return nullptr;
  return g_strdup(msginfo->file_path);
}

}  // namespace

char *procmsg_get_message_file_path(MsgInfo *msginfo) {
  return copy_file_path(msginfo, "procmsg_get_message_file_path");
}

char *procmsg_get_message_file(MsgInfo *msginfo) {
  return copy_file_path(msginfo, "procmsg_get_message_file");
}

FILE *procmsg_open_bytes(GBytes *bytes) {
  gsize size;
  const void *data = g_bytes_get_data(bytes, &size);
  // Empty bytes may have no data at all, which fmemopen would take as a
  // request for a buffer of its own.
  static char empty[1];
  if (size == 0) data = empty;
  // Read-only: the stream never writes to the bytes it is given.
  return fmemopen(const_cast<void *>(data), size, "rb");
}

FILE *procmsg_open_message(MsgInfo *msginfo) {
  // A message given in memory has no file: its bytes are all there is.
  if (msginfo != nullptr && msginfo->file_path == nullptr &&
      msginfo->content != nullptr) {
    FILE *fp = procmsg_open_bytes(msginfo->content);
    if (fp == nullptr) perror("procmsg_open_message: fmemopen");
    return fp;
  }
  // A descriptor names its file in one place, so there is no other path to
  // fall back on when this one is no regular file: fopen reports it.
  GCharPtr file(procmsg_get_message_file_path(msginfo));
  if (!precondition(file != nullptr, "procmsg_open_message", "file != NULL"))
    return nullptr;
  if (msginfo->content != nullptr) {
    if (FILE *copy = procmsg_open_bytes(msginfo->content)) return copy;
  }
  FILE *fp = fopen(file.get(), "rb");
  if (fp == nullptr)
    report_file_error(file.get(), "procmsg_open_message: fopen");
  return fp;
}

long get_remaining_file_size(FILE *fp) {
  long pos = ftell(fp);
  if (pos < 0) {
    perror("ftell");
    return -1;
  }
  if (fseek(fp, 0, SEEK_END) < 0) {
    perror("fseek");
    return -1;
  }
  long end = ftell(fp);
  if (end < 0) {
    perror("ftell");
    return -1;
  }
  if (fseek(fp, pos, SEEK_SET) < 0) {
    perror("fseek");
    return -1;
  }
  return end - pos;
}
