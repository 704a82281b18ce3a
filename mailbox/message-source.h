// Where brenvok-mail's messages come from: a message file, an mbox, a
// Maildir, an MH folder, a directory of message files, or standard input.
#ifndef BRENVOK_MAILBOX_MESSAGE_SOURCE_H_
#define BRENVOK_MAILBOX_MESSAGE_SOURCE_H_

#include <memory>
#include <string>
#include <string_view>

enum class SourceFormat { kAuto, kFile, kMbox, kMaildir, kMh, kDir };

// "file", "mbox", "maildir", "mh", "dir" -> format; false for anything else.
bool source_format_from_name(const char *name, SourceFormat *format);

struct SourceMessage {
  // The message as stored (mbox: without its From_ separator line).
  std::string bytes;
  // mbox: the From_ line that preceded it (with its line end), else empty.
  std::string from_line;
  // For output: the file path, "PATH:N" (1-based) inside an mbox of more
  // than one message, "-" for standard input ("-:N" for its messages).
  std::string label;
};

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // 1: *msg holds the next message; 0: no more; -1: error, text in *error
  // (the walk may go on). On -1, msg->label names the message that failed.
  virtual int next(SourceMessage *msg, std::string *error) = 0;
  // How many files of a directory were left out as no mail so far.
  virtual long skipped() const { return 0; }
};

// True when data starts as mail does: with a header field ("Name:", the
// name of ASCII letters, digits, "-", "_" or ".") or a "From " line.
bool starts_like_mail(std::string_view data);

// Opens `path` as a source of the given format; kAuto decides by looking:
//   a directory with cur/ and new/ subdirectories is a Maildir;
//   a directory with .mh_sequences, or whose files all have numeric names,
//     is an MH folder;
//   any other directory is a directory of message files;
//   a file whose first line is a From_ line (see from-line.h), or an empty
//     file, is an mbox (mbox-split.h tells how it splits);
//   any other file is one message.
// Maildir: new/ then cur/, each in name order, never tmp/; dot files and
// messages flagged trashed (T after ":2,") are skipped. MH: numeric names in
// numeric order. Directory: regular files in name order, dot files skipped,
// no descent into subdirectories, and files that do not start like mail
// (starts_like_mail) skipped, counted by skipped(): a corpus keeps other
// files beside its messages. A file that vanishes during the walk (a
// mail reader renamed or removed it) is skipped; a Maildir message renamed
// for new flags is read under its new name.
// Path "-" is standard input, read whole and told apart as a file is (with
// kFile one message, whatever it holds), except that nothing read is one
// empty message; a pipe or other non-seekable file is read whole the same
// way.
// Returns nullptr with *error set ("PATH: reason") when the source cannot be
// opened (exit 66 for the caller).
std::unique_ptr<MessageSource> message_source_open(const std::string &path,
                                                   SourceFormat format,
                                                   std::string *error);

#endif  // BRENVOK_MAILBOX_MESSAGE_SOURCE_H_
