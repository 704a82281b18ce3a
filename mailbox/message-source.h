// Message sources: standard input, message files and mailboxes, read one
// message at a time.
#ifndef BRENVOK_MAILBOX_MESSAGE_SOURCE_H_
#define BRENVOK_MAILBOX_MESSAGE_SOURCE_H_

#include <memory>
#include <string>

enum class SourceFormat { kAuto, kFile, kMbox, kMaildir, kMh, kDir };
// "file", "mbox", "maildir", "mh", "dir" -> format; false for anything else.
bool source_format_from_name(const char *name, SourceFormat *format);

struct SourceMessage {
  std::string bytes;      // the message as stored
  std::string from_line;  // mbox: the From_ line that preceded it, else empty
  std::string label;      // for output: the path, "PATH:N" in an mbox, "-"
};

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // 1: *msg holds the next message; 0: no more; -1: error, text in *error.
  virtual int next(SourceMessage *msg, std::string *error) = 0;
};

// path "-" is standard input. nullptr with *error set when the source cannot
// be opened.
std::unique_ptr<MessageSource> message_source_open(const std::string &path,
                                                   SourceFormat format,
                                                   std::string *error);

#endif  // BRENVOK_MAILBOX_MESSAGE_SOURCE_H_
