// The messages a command reads: every message of every source named on its
// command line, in order, or standard input when none is named.
#ifndef BRENVOK_MAIL_SOURCES_H_
#define BRENVOK_MAIL_SOURCES_H_

#include <memory>
#include <string>
#include <vector>

#include "mailbox/message-source.h"

class SourceWalk {
 public:
  // operands: paths, "-" for standard input; none means standard input.
  // quiet: no notes (take_note()).
  SourceWalk(std::vector<std::string> operands, SourceFormat format,
             bool quiet);

  // 1: *msg is the next message; 0: all sources are done; -1: a source or a
  // message could not be read, *error says which and why (the walk goes on
  // with what follows). A source that cannot be opened also sets
  // missing_sources().
  int next(SourceMessage *msg, std::string *error);

  // How many named sources could not be opened.
  int missing_sources() const { return missing_; }
  // What the walk has to say of a source it finished, such as "DIR: skipped
  // 2 files that are not mail (no header line at the start)", once; false
  // when there is nothing (or the walk is quiet).
  bool take_note(std::string *note);
  // How far the walk is, 0 to 1: sources done, and of the one in hand the
  // bytes read (a file such as an mbox) or the messages read against the
  // entries it holds (a directory, a Maildir's new/ and cur/).
  double fraction_done() const;

 private:
  // Notes what the source at path holds, for fraction_done().
  void measure(const std::string &path);

  std::vector<std::string> operands_;
  SourceFormat format_;
  bool quiet_;
  std::string note_;
  size_t index_ = 0;  // next operand to open
  std::unique_ptr<MessageSource> current_;
  int missing_ = 0;
  double total_ = 0;  // bytes or entries of the source in hand; 0: unknown
  double done_ = 0;   // bytes or messages of it read so far
  bool by_bytes_ = false;
};

// Reads the values of --format: each is a source format ("file", "mbox",
// "maildir", "mh", "dir", "auto") or, where output_format is not NULL, an
// output format ("text", "tsv", "json"). False with *error set for any other
// value.
bool parse_format_values(char **values, SourceFormat *source_format,
                         std::string *output_format, std::string *error);

#endif  // BRENVOK_MAIL_SOURCES_H_
