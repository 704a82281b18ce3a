// The text form of a store: a versioned UTF-8 dump of both token databases
// and the status.dat counters, one token per line, sorted bytewise so that
// two dumps can be compared with diff. Every token's bytes survive the trip
// through the text exactly.
//
//   # brenvok-dump 1
//   .status<TAB>version=1<TAB>junk_words_sum=N<TAB>junk_learn_count=N<TAB>clean_words_sum=N<TAB>clean_learn_count=N
//   token<TAB>junk count<TAB>clean count
//
// In a token, backslash, tab, line feed and carriage return are written as
// \\ \t \n \r, other control bytes and bytes that are not UTF-8 as \xHH, a
// leading "#" as \x23, and the token ".status" as \x2estatus. Lines starting
// with "#" are comments and empty lines are skipped.
#ifndef BRENVOK_STORE_DUMP_H_
#define BRENVOK_STORE_DUMP_H_

#include <string>
#include <string_view>
#include <vector>

#include "store/status-file.h"

inline constexpr char kDumpHeader[] = "# brenvok-dump 1";

struct DumpRecord {
  std::string token;  // the raw key bytes
  int junk = 0;       // count in junk.db, 0 when absent
  int clean = 0;      // count in clean.db, 0 when absent

  bool operator==(const DumpRecord &) const = default;
};

struct Dump {
  XFilterBayesLearnStatus counters = {};
  std::vector<DumpRecord> records;  // in the order of the text
};

// A token written for a dump line, and read back. dump_unescape() returns
// false with *why for an unknown escape, an unescaped control byte or text
// that is not UTF-8.
std::string dump_escape(std::string_view token);
bool dump_unescape(std::string_view text, std::string *token, std::string *why);

// The status line and one token line, each with its line feed.
std::string dump_status_line(const XFilterBayesLearnStatus &counters);
std::string dump_record_line(const DumpRecord &record);

struct DumpError {
  int line = 0;  // 1-based line number in the text
  std::string message;
};

// Reads a whole dump. A wrong header, a malformed line, a count that is
// negative or beyond 2^31-1, a token given twice or a missing status line
// make it fail with the line at fault in *error; *dump is then unspecified.
bool parse_dump(std::string_view text, Dump *dump, DumpError *error);

#endif  // BRENVOK_STORE_DUMP_H_
