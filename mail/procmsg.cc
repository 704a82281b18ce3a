#include "mail/procmsg.h"


#include <initializer_list>

#include "util/precondition.h"
#include "util/string-utils.h"

void procmsg_msginfo_release(MsgInfo *msginfo) {
  if (msginfo == nullptr) return;
  for (char *text : {msginfo->from_name, msginfo->date, msginfo->from,
                     msginfo->to, msginfo->cc, msginfo->newsgroups,
                     msginfo->subject, msginfo->message_id,
                     msginfo->in_reply_to, msginfo->x_face, msginfo->file_path})
    g_free(text);
  g_slist_free_full(msginfo->references, g_free);
  g_free(msginfo);
}

char *procmsg_get_message_file_path(MsgInfo *msginfo) {
  if (!precondition(msginfo != nullptr, "procmsg_get_message_file_path",
                    "msginfo != NULL"))
    return nullptr;
  return g_strdup(msginfo->file_path);
}

char *procmsg_get_message_file(MsgInfo *msginfo) {
  if (!precondition(msginfo != nullptr, "procmsg_get_message_file",
                    "msginfo != NULL"))
    return nullptr;
  return g_strdup(msginfo->file_path);
}

FILE *procmsg_open_message(MsgInfo *msginfo) {
  char *file = procmsg_get_message_file_path(msginfo);
  if (!precondition(file != nullptr, "procmsg_open_message", "file != NULL"))
    return nullptr;
  if (!g_file_test(file, G_FILE_TEST_IS_REGULAR)) {
    g_free(file);
    file = procmsg_get_message_file(msginfo);
    if (file == nullptr) return nullptr;
  }
  FILE *fp = fopen(file, "rb");
  if (fp == nullptr) report_file_error(file, "procmsg_open_message: fopen");
  g_free(file);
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
