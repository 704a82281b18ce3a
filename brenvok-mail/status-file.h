// status.dat read and written by path, for commands that rebuild or check a
// whole store: the same four counters and the same five-line text brenvok
// reads and writes.
#ifndef BRENVOK_MAIL_STATUS_FILE_H_
#define BRENVOK_MAIL_STATUS_FILE_H_

#include <string>

struct LearnCounters {
  int junk_words = 0;     // junk_words_sum
  int junk_learned = 0;   // junk_learn_count
  int clean_words = 0;    // clean_words_sum
  int clean_learned = 0;  // clean_learn_count

  bool operator==(const LearnCounters &) const = default;
};

// Reads path as brenvok does: line by line, "key=number" at a line's start,
// unknown lines skipped, a missing key left at 0. A missing file gives all
// zeros. False with *error when the file exists but cannot be read.
bool read_status_file(const std::string &path, LearnCounters *counters,
                      std::string *error);

// The five lines brenvok writes for counters.
std::string format_status(const LearnCounters &counters);

// Writes the counters to path through path.tmp, forced to disk before the
// rename, so that path holds the old or the new counters whatever happens.
// False with *error; path is then unchanged and no .tmp file is left.
bool write_status_file(const std::string &path, const LearnCounters &counters,
                       std::string *error);

#endif  // BRENVOK_MAIL_STATUS_FILE_H_
