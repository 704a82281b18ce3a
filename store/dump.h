// The text form of a store: a versioned UTF-8 dump of both token databases
// and the status.dat counters, one token per line, sorted bytewise so that
// two dumps can be compared with diff, and of the logistic scorer's model
// when the store has one. Every token's bytes and every weight survive the
// trip through the text exactly.
//
//   # brenvok-dump 1
//   .status<TAB>version=1<TAB>junk_words_sum=N<TAB>junk_learn_count=N<TAB>clean_words_sum=N<TAB>clean_learn_count=N
//   token<TAB>junk count<TAB>clean count
//
// A store with a model is dumped as version 2, which is version 1 with
// the model's line after the status line and its cells after the tokens:
//
//   # brenvok-dump 2
//   .status<TAB>...
//   .model<TAB>format=1<TAB>table_bits=20<TAB>features=1<TAB>junk_learned=N<TAB>clean_learned=N
//   token<TAB>junk count<TAB>clean count
//   .cell<TAB>bucket<TAB>weight<TAB>sum of squared gradients
//
// one cell line for each bucket whose weight or sum is not zero, by
// increasing bucket, each float with the 9 significant digits that give it
// back exactly. The model line's format, table bits and feature set must
// be those of this program's model (filter/logistic-model.h).
//
// In a token, backslash, tab, line feed and carriage return are written as
// \\ \t \n \r, other control bytes and bytes that are not UTF-8 as \xHH, a
// leading "#" as \x23, and the tokens ".status", ".model" and ".cell" as
// \x2estatus, \x2emodel and \x2ecell. Lines starting with "#" are comments
// and empty lines are skipped.
#ifndef BRENVOK_STORE_DUMP_H_
#define BRENVOK_STORE_DUMP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/status-file.h"

inline constexpr char kDumpHeader[] = "# brenvok-dump 1";
inline constexpr char kDumpHeaderWithModel[] = "# brenvok-dump 2";

struct DumpRecord {
  std::string token;  // the raw key bytes
  int junk = 0;       // count in junk.db, 0 when absent
  int clean = 0;      // count in clean.db, 0 when absent

  bool operator==(const DumpRecord &) const = default;
};

// A bucket of the model that is not all zero.
struct DumpCell {
  uint32_t bucket = 0;
  float w = 0, g = 0;

  bool operator==(const DumpCell &) const = default;
};

struct DumpModel {
  bool present = false;  // the store has a model (version 2)
  uint64_t junk_learned = 0, clean_learned = 0;
  std::vector<DumpCell> cells;  // by increasing bucket
};

struct Dump {
  XFilterBayesLearnStatus counters = {};
  std::vector<DumpRecord> records;  // in the order of the text
  DumpModel model;
};

// A token written for a dump line, and read back. dump_unescape() returns
// false with *why for an unknown escape, an unescaped control byte or text
// that is not UTF-8.
std::string dump_escape(std::string_view token);
bool dump_unescape(std::string_view text, std::string *token, std::string *why);

// The status line and one token line, each with its line feed.
std::string dump_status_line(const XFilterBayesLearnStatus &counters);
std::string dump_record_line(const DumpRecord &record);
// The model line and one cell line, each with its line feed.
std::string dump_model_line(const DumpModel &model);
std::string dump_cell_line(const DumpCell &cell);

struct DumpError {
  int line = 0;  // 1-based line number in the text
  std::string message;
};

// Reads a whole dump. A wrong header, a malformed line, a count that is
// negative or beyond 2^31-1, a token given twice or a missing status line
// make it fail with the line at fault in *error; *dump is then unspecified.
// So do, in version 2, a missing or second model line, a model of another
// format, table size or feature set, and a cell out of the table, out of
// order, or whose numbers are not finite floats (a sum below zero).
bool parse_dump(std::string_view text, Dump *dump, DumpError *error);

#endif  // BRENVOK_STORE_DUMP_H_
