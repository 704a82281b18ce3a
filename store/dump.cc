/*
 * Turns a store's counters, token records and logistic model into lines of tab-separated text, and
 * reads such text back into a Dump. Each dump_ writer makes a single line and leaves the order of
 * lines to its caller. parse_dump() goes through the text once, splits a line at its tabs and
 * hands it to the parser for its kind, which returns false with a reason in *why; parse_dump()
 * adds the line number. The header decides whether model lines are known, and after it come
 * status, model, tokens and cells, in that order.
 */
#include "store/dump.h"

#include <glib.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <unordered_map>

#include "filter/logistic-model.h"
#include "util/text-escape.h"

namespace {

// First fields that mark a line as the store's own. dump_escape() must escape a token equal to one
// of them, so a further marker needs a test there too.
constexpr char kStatusField[] = ".status";
constexpr char kModelField[] = ".model";
constexpr char kCellField[] = ".cell";

// A decimal count 0..2^31-1 and nothing else; *why says what is wrong.
bool parse_count(std::string_view text, int *value, std::string *why) {
  // Without this test an empty field would pass the digit loop untouched and read as 0.
  if (text.empty()) {
    *why = "missing count";
    return false;
  }
  if (text[0] == '-') {
    *why = "negative count \"" + std::string(text) + "\"";
    return false;
  }
  long long v = 0;
  for (char c : text) {
    // Signs, spaces and a carriage return before the line feed all end here; leading zeros do not,
    // so "007" is 7.
    if (!g_ascii_isdigit(c)) {
      *why = "count \"" + std::string(text) + "\" is not a number";
      return false;
    }
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v far below the limit of long long however long the text is.
    // "2147483648" is at 214748364 after nine digits and is refused at the tenth.
    if (v > INT_MAX) {
      *why = "count \"" + std::string(text) + "\" is beyond 2147483647";
      return false;
    }
  }
  *value = static_cast<int>(v);
  return true;
}

// The fields are views into the caller's text and must not outlive it. Empty fields are kept, so n
// tabs give n + 1 fields and fields[0] always exists: "\t2\t0" gives "", "2" and "0".
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // With no tab left, tab is npos and the length is huge; substr() cuts it to the rest of the
    // line.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// Reads the NAME=VALUE fields after the first of a line (a line of what,
// "status" or "model"): each of names once, no other, each value read by
// parse(i, text, &value_why) for the i-th name.
template <size_t N, typename Parse>
bool parse_named_fields(const std::vector<std::string_view> &fields,
                        const char *what, const char *const (&names)[N],
                        Parse parse, std::string *why) {
  bool seen[N] = {};
  for (size_t f = 1; f < fields.size(); f++) {
    std::string_view field = fields[f];
    size_t eq = field.find('=');
    std::string_view name = field.substr(0, eq);
    size_t i = 0;
    while (i < N && name != names[i]) i++;
    // A bare "version" matches a name although it has no "=", so eq needs its own test; it also
    // keeps eq + 1 below from wrapping to 0.
    if (eq == std::string_view::npos || i == N) {
      *why = std::string("unknown ") + what + " field \"" + std::string(field) +
             "\"";
      return false;
    }
    // Tested before the value is parsed, so that a second value never overwrites the first.
    if (seen[i]) {
      *why = std::string(what) + " field " + std::string(name) + " given twice";
      return false;
    }
    std::string value_why;
    if (!parse(i, field.substr(eq + 1), &value_why)) {
      *why = std::string(name) + ": " + value_why;
      return false;
    }
    seen[i] = true;
  }
  // Fields may come in any order; of several missing ones the first in names is reported.
  for (size_t i = 0; i < N; i++) {
    if (!seen[i]) {
      *why = std::string(what) + " field " + names[i] + " missing";
      return false;
    }
  }
  return true;
}

bool parse_status_line(const std::vector<std::string_view> &fields,
                       XFilterBayesLearnStatus *counters, std::string *why) {
  static const char *const kNames[] = {"version", "junk_words_sum",
                                       "junk_learn_count", "clean_words_sum",
                                       "clean_learn_count"};
  int version = 0;
  // targets[i] takes the value of kNames[i], so both arrays must keep the same order. The counters
  // are written as the fields are read, even if a later field fails.
  int *const targets[] = {&version, &counters->junk_words,
                          &counters->junk_learned_num, &counters->nojunk_words,
                          &counters->nojunk_learned_num};
  if (!parse_named_fields(
          fields, "status", kNames,
          [&](size_t i, std::string_view text, std::string *value_why) {
            return parse_count(text, targets[i], value_why);
          },
          why))
    return false;
  if (version != 1) {
    *why = "status version " + std::to_string(version) + " is not 1";
    return false;
  }
  return true;
}

// A decimal number 0..2^64-1 and nothing else.
bool parse_u64(std::string_view text, uint64_t *value) {
  // 2^64-1 has 20 digits. Longer text is refused even when the extra digits are leading zeros.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (!g_ascii_isdigit(c)) return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since v * 10 + digit would wrap silently. With v at
    // 1844674407370955161 a last digit 5 passes, while for 6 the limit is 1844674407370955160 and
    // the number is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool parse_model_line(const std::vector<std::string_view> &fields,
                      DumpModel *model, std::string *why) {
  static const char *const kNames[] = {"format", "table_bits", "features",
                                       "junk_learned", "clean_learned"};
  // Values wait here, in the order of kNames, until all checks have passed, so a refused line
  // never sets model->present.
  uint64_t values[std::size(kNames)] = {};
  if (!parse_named_fields(
          fields, "model", kNames,
          [&](size_t i, std::string_view text, std::string *value_why) {
            if (parse_u64(text, &values[i])) return true;
            *value_why = "\"" + std::string(text) + "\" is not a number";
            return false;
          },
          why))
    return false;
  if (values[0] != kLogisticFormat) {
    *why = "a model of format " + std::to_string(values[0]) +
           ": this program reads format " + std::to_string(kLogisticFormat);
    return false;
  }
  // parse_cell_line() checks buckets against kLogisticTableBits and not against the dump's own
  // number, so the two must agree.
  if (values[1] != static_cast<uint64_t>(kLogisticTableBits)) {
    *why = "a model of " + std::to_string(values[1]) +
           " table bits: this program's table has " +
           std::to_string(kLogisticTableBits);
    return false;
  }
  if (values[2] != kLogisticFeatureSet) {
    *why = "a model of feature set " + std::to_string(values[2]) +
           ": this program makes feature set " +
           std::to_string(kLogisticFeatureSet);
    return false;
  }
  model->present = true;
  model->junk_learned = values[3];
  model->clean_learned = values[4];
  return true;
}

// A float as the cell line gives it: finite, and nothing after it.
bool parse_float(std::string_view text, float *value) {
  // g_ascii_strtod() needs a terminating zero, which a view into the middle of a line does not
  // have.
  std::string s(text);
  // strtod skips leading white space, so " 0.5" would otherwise be accepted.
  if (s.empty() || g_ascii_isspace(s[0])) return false;
  char *end = nullptr;
  double d = g_ascii_strtod(s.c_str(), &end);
  // Beyond the largest float and half its step a number is no float.
  const double beyond = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  // end stops early at trailing text such as the x of "0.5x". strtod also reads "nan" and "inf",
  // which the finiteness test refuses.
  if (end != s.c_str() + s.size() || !std::isfinite(d) ||
      std::fabs(d) >= beyond)
    return false;
  *value = static_cast<float>(d);
  return true;
}

bool parse_cell_line(const std::vector<std::string_view> &fields,
                     const DumpModel &model, DumpCell *cell, std::string *why) {
  if (fields.size() != 4) {
    *why = "expected .cell, bucket, weight and sum separated by tabs, found " +
           std::to_string(fields.size()) + " fields";
    return false;
  }
  uint64_t bucket = 0;
  // With 20 table bits the last bucket is 1048575. The bound also makes the cast to uint32_t below
  // lossless.
  if (!parse_u64(fields[1], &bucket) ||
      bucket >= (1ull << kLogisticTableBits)) {
    *why = "bucket \"" + std::string(fields[1]) + "\" is not one of 0 to " +
           std::to_string((1ull << kLogisticTableBits) - 1);
    return false;
  }
  // Comparing with the last cell is enough, as each earlier one passed the same test; an equal
  // bucket, a duplicate, is refused too.
  if (!model.cells.empty() && bucket <= model.cells.back().bucket) {
    *why = "bucket " + std::to_string(bucket) + " after bucket " +
           std::to_string(model.cells.back().bucket) +
           ": cells go by increasing bucket";
    return false;
  }
  cell->bucket = static_cast<uint32_t>(bucket);
  if (!parse_float(fields[2], &cell->w)) {
    *why = "weight \"" + std::string(fields[2]) + "\" is not a finite number";
    return false;
  }
  if (!parse_float(fields[3], &cell->g) || cell->g < 0) {
    *why = "sum \"" + std::string(fields[3]) +
           "\" is not a finite number of at least 0";
    return false;
  }
  return true;
}

std::string format_float(float value) {
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  // Writes a point in every locale, which a plain printf would not. Nine significant digits tell
  // any two floats apart: 0.05f becomes 0.0500000007.
  g_ascii_formatd(buf, sizeof(buf), "%.9g", static_cast<double>(value));
  return buf;
}

}  // namespace

std::string dump_escape(std::string_view token) {
  // A token that reads as a line of the store's own or as a comment starts
  // escaped.
  std::string out;
  // parse_dump() looks at the raw first field, before unescaping, so changing the first byte is
  // enough: ".status" becomes "\x2estatus". Only whole tokens clash, and ".status2" stays as it
  // is.
  if (token == kStatusField || token == kModelField || token == kCellField ||
      (!token.empty() && token[0] == '#')) {
    out = hex_escape(static_cast<unsigned char>(token[0]));
    // The first byte is already written; escaping only the rest keeps the new backslash from being
    // doubled.
    token.remove_prefix(1);
  }
  return out + escape_bytes(token);
}

bool dump_unescape(std::string_view text, std::string *token,
                   std::string *why) {
  // The special start made by dump_escape() is an ordinary \xHH escape and needs no handling of
  // its own.
  return unescape_bytes(text, token, why);
}

std::string dump_status_line(const XFilterBayesLearnStatus &c) {
  char *text = g_strdup_printf(
      "%s\tversion=1\tjunk_words_sum=%d\tjunk_learn_count=%d"
      "\tclean_words_sum=%d\tclean_learn_count=%d\n",
      kStatusField, c.junk_words, c.junk_learned_num, c.nojunk_words,
      c.nojunk_learned_num);
  std::string out(text);
  g_free(text);
  return out;
}

// Escaping leaves no raw tab or line feed in the token, so the separators stay unambiguous. An
// empty token gives a line that starts with a tab, which is not skipped as empty.
std::string dump_record_line(const DumpRecord &record) {
  std::string out = dump_escape(record.token);
  out += '\t';
  out += std::to_string(record.junk);
  out += '\t';
  out += std::to_string(record.clean);
  out += '\n';
  return out;
}

// Format, table bits and feature set come from this program's constants, not from the model;
// model.present is not looked at.
std::string dump_model_line(const DumpModel &model) {
  return std::string(kModelField) +
         "\tformat=" + std::to_string(kLogisticFormat) +
         "\ttable_bits=" + std::to_string(kLogisticTableBits) +
         "\tfeatures=" + std::to_string(kLogisticFeatureSet) +
         "\tjunk_learned=" + std::to_string(model.junk_learned) +
         "\tclean_learned=" + std::to_string(model.clean_learned) + "\n";
}

std::string dump_cell_line(const DumpCell &cell) {
  return std::string(kCellField) + "\t" + std::to_string(cell.bucket) + "\t" +
         format_float(cell.w) + "\t" + format_float(cell.g) + "\n";
}

bool parse_dump(std::string_view text, Dump *dump, DumpError *error) {
  *dump = Dump{};
  std::unordered_map<std::string, int> first_line;  // token -> line
  bool have_status = false;
  bool with_model = false;  // version 2
  int number = 0;
  // Captures number by reference, so a failure names the line being read, or the last one read
  // when the text has ended.
  auto fail = [&](std::string message) {
    error->line = number;
    error->message = std::move(message);
    return false;
  };
  size_t start = 0;
  // A final line feed leaves start at text.size() and adds no empty line; a last line without one
  // is still read.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    number++;
    // Must come before comments are skipped, because the header itself starts with "#".
    if (number == 1) {
      if (line == kDumpHeader) continue;
      if (line == kDumpHeaderWithModel) {
        with_model = true;
        continue;
      }
      if (line.starts_with("# brenvok-dump "))
        return fail("dump format version \"" + std::string(line.substr(15)) +
                    "\" is not supported (this program reads versions 1 "
                    "and 2)");
      return fail("not a brenvok dump: the first line must be \"" +
                  std::string(kDumpHeader) + "\"");
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> fields = split_tabs(line);
    std::string why;
    if (fields[0] == kStatusField) {
      if (have_status) return fail("a second .status line");
      if (!dump->records.empty())
        return fail(".status line after the first token");
      if (!parse_status_line(fields, &dump->counters, &why)) return fail(why);
      have_status = true;
      continue;
    }
    if (!have_status) return fail("token before the .status line");
    // In version 1 a first field ".model" or ".cell" is an ordinary token and falls through to the
    // record code.
    if (with_model && fields[0] == kModelField) {
      if (dump->model.present) return fail("a second .model line");
      if (!dump->records.empty())
        return fail(".model line after the first token");
      if (!parse_model_line(fields, &dump->model, &why)) return fail(why);
      continue;
    }
    if (with_model && !dump->model.present)
      return fail("no .model line after the .status line");
    if (with_model && fields[0] == kCellField) {
      DumpCell cell;
      if (!parse_cell_line(fields, dump->model, &cell, &why)) return fail(why);
      dump->model.cells.push_back(cell);
      continue;
    }
    if (with_model && !dump->model.cells.empty())
      return fail("token after the first .cell line");
    if (fields.size() != 3)
      return fail(
          "expected token, junk count and clean count separated by "
          "tabs, found " +
          std::to_string(fields.size()) + " fields");
    DumpRecord record;
    if (!dump_unescape(fields[0], &record.token, &why)) return fail(why);
    if (!parse_count(fields[1], &record.junk, &why)) return fail("junk " + why);
    if (!parse_count(fields[2], &record.clean, &why))
      return fail("clean " + why);
    // Keyed by the unescaped bytes, so two spellings of one token clash. emplace() keeps the old
    // entry on a clash, and it->second is then the first line.
    auto [it, inserted] = first_line.emplace(record.token, number);
    if (!inserted)
      return fail("token given twice (first on line " +
                  std::to_string(it->second) + ")");
    dump->records.push_back(std::move(record));
  }
  if (number == 0) return fail("empty input: not a brenvok dump");
  if (!have_status) return fail("no .status line");
  if (with_model && !dump->model.present) return fail("no .model line");
  return true;
}
