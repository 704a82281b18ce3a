#include "filter/content-filter.h"

#include <cstring>
#include <memory>
#include <string>

#include "filter/filter-debug.h"
#include "filter/list-filters.h"
#include "filter/wordsep-filter.h"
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

// Enough text for one piece handed on.
constexpr size_t kPieceSize = 64 * 1024;

// Makes the text of every text part and the name of every named part of
// the message, in tree order, a part at a time and each part's text a few
// lines at a time. It fails when the text of a text part cannot be had: a
// text part only comes back empty-handed when the system failed (no
// temporary file, a read or write error), and a message without the text of
// one of its parts is not that message.
class MessageText : public PullProducer {
 public:
  // Returns the text of the message of msginfo (which it takes), or NULL
  // when its structure cannot be read.
  static std::unique_ptr<MessageText> open(MsgInfoPtr msginfo) {
    MimeInfoPtr root(procmime_scan_message(msginfo.get()));
    if (root == nullptr) return nullptr;
    FilePtr fp(procmsg_open_message(msginfo.get()));
    if (fp == nullptr) return nullptr;
    return std::unique_ptr<MessageText>(
        new MessageText(std::move(msginfo), std::move(root), std::move(fp)));
  }

  bool more(std::string *out, bool *failed) override {
    size_t before = out->size();
    while (out->size() - before < kPieceSize) {
      if (stream_ != nullptr) {
        if (fgets(line_, sizeof(line_), stream_.get()) != nullptr) {
          if (!looks_like_base64(line_)) append(out, line_);
          continue;
        }
        bool read_error = ferror(stream_.get());
        stream_.reset();
        if (read_error) return fail(out, before, failed);
        part_ = procmime_part_next(part_);
        continue;
      }
      if (part_ == nullptr) break;
      const char *name =
          part_->filename != nullptr ? part_->filename : part_->name;
      if (name != nullptr) {
        append_line_break(out);
        append(out, name);
        append(out, "\n");
      }
      if (part_->mime_type != MIME_TEXT && part_->mime_type != MIME_TEXT_HTML) {
        part_ = procmime_part_next(part_);
        continue;
      }
      append_line_break(out);
      stream_.reset(procmime_get_text_content(part_, fp_.get(), nullptr));
      if (stream_ == nullptr) return fail(out, before, failed);
    }
    return out->size() > before;
  }

  const MsgInfo *info() const { return msginfo_.get(); }

 private:
  MessageText(MsgInfoPtr msginfo, MimeInfoPtr root, FilePtr fp)
      : msginfo_(std::move(msginfo)),
        root_(std::move(root)),
        fp_(std::move(fp)),
        part_(root_.get()) {}

  void append(std::string *out, const char *text) {
    size_t len = strlen(text);
    out->append(text, len);
    if (len > 0) any_ = true;
  }
  void append_line_break(std::string *out) {
    if (any_) *out += '\n';
  }
  bool fail(std::string *out, size_t before, bool *failed) {
    out->resize(before);
    part_ = nullptr;
    *failed = true;
    return false;
  }

  // Declared in the order they are made: each goes before what it reads.
  MsgInfoPtr msginfo_;
  MimeInfoPtr root_;
  FilePtr fp_;        // the message, which the part's stream reads
  MimeInfo *part_;    // the part being read, NULL after the last
  FilePtr stream_;    // the text of part_ while it is read
  bool any_ = false;  // the text so far is not empty
  char line_[kLineSize];
};

// Reads all of text into output's content; false when it fails.
bool read_whole(MessageText *text, XMessageData *output) {
  GString *whole = g_string_new(nullptr);
  std::string piece;
  bool failed = false;
  while (text->more(&piece, &failed)) {
    g_string_append_len(whole, piece.data(), piece.size());
    piece.clear();
  }
  if (failed) {
    g_string_free(whole, TRUE);
    return false;
  }
  xfilter_message_data_set_content(output, g_string_free(whole, FALSE));
  return true;
}

// Whether the next filter in the chain that reads the message splits the
// text into words as it is made, so that it need not be held whole. Not so
// with debug output on, where each filter's lines and warnings keep their
// order.
bool splits_as_it_reads(const XFilter *filter) {
  if (filter == nullptr || xfilter_get_debug_mode()) return false;
  const XFilter *next = filter->next;
  while (xfilter_is_list_filter(next)) next = next->next;
  return next != nullptr && next->func == xfilter_wordsep_func;
}

}  // namespace

XFilter *xfilter_content_filter_new(void) {
  XFilter *filter = xfilter_new(XF_CONTENT, "text-content");
  xfilter_set_content_filter_func(filter, xfilter_content_func);
  return filter;
}

int xfilter_content_func(XFilter *filter, XMessageData *msgdata,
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
    std::unique_ptr<MessageText> text;
    if (msginfo != nullptr) text = MessageText::open(std::move(msginfo));
    if (text == nullptr) {
      xfilter_result_set_status(result, XF_ERROR);
      return XF_ERROR;
    }
    output = xfilter_message_data_new(nullptr, "text/plain");
    const MsgInfo *info = text->info();
    const struct {
      int index;
      const char *value;
    } attributes[] = {{XMD_FROM, info->from},
                      {XMD_TO, info->to},
                      {XMD_CC, info->cc},
                      {XMD_SUBJECT, info->subject}};
    for (const auto &a : attributes)
      if (a.value != nullptr)
        xfilter_message_data_set_attribute(output, a.index, a.value, 0);
    if (splits_as_it_reads(filter)) {
      // The next filter reads the text as it is made.
      xfilter_message_data_set_content_reader(output, std::move(text));
    } else if (!read_whole(text.get(), output)) {
      xfilter_message_data_free(output);
      xfilter_result_set_status(result, XF_ERROR);
      return XF_ERROR;
    }
  }

  xfilter_result_set_message_data(result, output);
  xfilter_result_set_status(result, XF_CONVERTED);
  return XF_CONVERTED;
}
