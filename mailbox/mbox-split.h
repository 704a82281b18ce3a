// Splitting an mbox held in memory into its messages.
//
// A message starts at a From_ line (see from-line.h) and runs to the next
// separator. A Content-Length field in its header is trusted when the body
// of that length ends exactly at the end of the data or at a From_ line
// (with or without one empty line before it), as mboxcl and mboxcl2 writers
// such as Dovecot lay them out; then the body may hold unquoted "From "
// lines. Otherwise the message ends before the next From_ line that follows
// an empty line. Lines may end in LF or CRLF; ">From " quoting is left as it
// is.
//
// Every byte belongs to one message or to its From_ line, except the single
// empty line that mbox writers put after each message: it is the separator,
// and a message that ends with an empty line before the next From_ line (or
// at the end of the data) gives that one line up. Bytes before the first
// From_ line form a message without a From_ line.
#ifndef BRENVOK_MAILBOX_MBOX_SPLIT_H_
#define BRENVOK_MAILBOX_MBOX_SPLIT_H_

#include <cstddef>
#include <string_view>

struct MboxPiece {
  std::string_view from_line;  // the From_ line with its line end, or empty
  std::string_view message;    // the message after it, without the separator
};

// Walks `data`, which must outlive the splitter.
class MboxSplitter {
 public:
  explicit MboxSplitter(std::string_view data) : data_(data) {}
  // The next message in *piece and true, or false at the end. Data of zero
  // bytes holds no message; a lone From_ line is one empty message.
  bool next(MboxPiece *piece);

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// True for the pseudo-message that UW-IMAP, Pine and Dovecot keep first in
// an mbox to hold the folder's state ("DON'T DELETE THIS MESSAGE -- FOLDER
// INTERNAL DATA"): it is no mail anyone received.
bool is_folder_internal_data(std::string_view message);

#endif  // BRENVOK_MAILBOX_MBOX_SPLIT_H_
