#include "filter/content-filter.h"

#include <cstring>
#include <memory>
#include <string>

#include "mail/procheader.h"
#include "mail/procmime.h"
#include "mail/text-content.h"
#include "util/owned.h"
#include "util/precondition.h"

namespace {

constexpr int kLineSize = 8192;
// Longer leading runs of base64 characters mark undecoded base64 lines.
constexpr size_t kMaxBase64Run = 60;

bool is_base64_char(char c) {
  return g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=';
}

bool looks_like_base64(const char *line) {
  size_t run = 0;
  while (run <= kMaxBase64Run && is_base64_char(line[run])) run++;
  return run > kMaxBase64Run;
}

void append_line_break(std::string &text) {
  if (!text.empty()) text += '\n';
}

// Appends the text of one text part. False when it cannot be had: a text
// part only comes back empty-handed when the system failed (no temporary
// file, a read or write error), and a message without the text of one of
// its parts is not that message.
bool append_part_text(std::string &text, MimeInfo *part, FILE *fp) {
  append_line_break(text);
  FilePtr stream(procmime_get_text_content(part, fp, nullptr));
  if (stream == nullptr) return false;
  char line[kLineSize];
  while (fgets(line, sizeof(line), stream.get()) != nullptr)
    if (!looks_like_base64(line)) text += line;
  return !ferror(stream.get());
}

// The descriptor of the message in msgdata, read from its file or from its
// bytes; NULL when it has neither or the file cannot be read.
MsgInfoPtr message_info(const XMessageData *msgdata) {
  if (const char *file = xfilter_message_data_get_file(msgdata)) {
    MsgInfoPtr msginfo(procheader_parse_file(file, 0, 0, true));
    if (msginfo != nullptr) msginfo->file_path = g_strdup(file);
    return msginfo;
  }
  GBytes *bytes = xfilter_message_data_get_bytes(msgdata);
  if (bytes == nullptr) return nullptr;
  return MsgInfoPtr(procheader_parse_bytes(bytes, 0, 0, true));
}

// The text of every text part and the name of every named part of the
// message, in tree order; false when it cannot be read.
bool message_text(MsgInfo *msginfo, std::string &text) {
  MimeInfoPtr root(procmime_scan_message(msginfo));
  if (root == nullptr) return false;
  FilePtr fp(procmsg_open_message(msginfo));
  if (fp == nullptr) return false;

  for (MimeInfo *part = root.get(); part != nullptr;
       part = procmime_part_next(part)) {
    const char *name = part->filename != nullptr ? part->filename : part->name;
    if (name != nullptr) {
      append_line_break(text);
      text += name;
      text += '\n';
    }
    if ((part->mime_type == MIME_TEXT || part->mime_type == MIME_TEXT_HTML) &&
        !append_part_text(text, part, fp.get()))
      return false;
  }
  return true;
}

}  // namespace

XFilter *xfilter_content_filter_new(void) {
  XFilter *filter = xfilter_new(XF_CONTENT, "text-content");
  xfilter_set_content_filter_func(filter, xfilter_content_func);
  return filter;
}

int xfilter_content_func(XFilter *, XMessageData *msgdata,
                         XFilterResult *result) {
  if (!precondition(result != nullptr, "xfilter_content_func",
                    "result != NULL"))
    return XF_ERROR;

  const char *mime_type = xfilter_message_data_get_mime_type(msgdata);
  if (mime_type == nullptr) {
    xfilter_result_set_status(result, XF_TYPE_ERROR);
    return XF_TYPE_ERROR;
  }

  XMessageData *output;
  if (xfilter_is_text_type(mime_type)) {
    output = xfilter_message_data_new(xfilter_message_data_get_content(msgdata),
                                      "text/plain");
  } else if (g_ascii_strcasecmp(mime_type, "message/rfc822") != 0) {
    xfilter_result_set_status(result, XF_TYPE_ERROR);
    return XF_TYPE_ERROR;
  } else {
    MsgInfoPtr msginfo = message_info(msgdata);
    std::string text;
    if (msginfo == nullptr || !message_text(msginfo.get(), text)) {
      xfilter_result_set_status(result, XF_ERROR);
      return XF_ERROR;
    }
    output = xfilter_message_data_new(text.c_str(), "text/plain");
    const struct {
      int index;
      const char *value;
    } attributes[] = {{XMD_FROM, msginfo->from},
                      {XMD_TO, msginfo->to},
                      {XMD_CC, msginfo->cc},
                      {XMD_SUBJECT, msginfo->subject}};
    for (const auto &a : attributes)
      if (a.value != nullptr)
        xfilter_message_data_set_attribute(output, a.index, a.value, 0);
  }

  xfilter_result_set_message_data(result, output);
  xfilter_result_set_status(result, XF_CONVERTED);
  return XF_CONVERTED;
}
