#include "store/dump.h"

#include <glib.h>

#include <climits>
#include <cstdio>
#include <unordered_map>

#include "util/text-escape.h"

namespace {

constexpr char kStatusField[] = ".status";

// A decimal count 0..2^31-1 and nothing else; *why says what is wrong.
bool parse_count(std::string_view text, int *value, std::string *why) {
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
    if (!g_ascii_isdigit(c)) {
      *why = "count \"" + std::string(text) + "\" is not a number";
      return false;
    }
    v = v * 10 + (c - '0');
    if (v > INT_MAX) {
      *why = "count \"" + std::string(text) + "\" is beyond 2147483647";
      return false;
    }
  }
  *value = static_cast<int>(v);
  return true;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

bool parse_status_line(const std::vector<std::string_view> &fields,
                       XFilterBayesLearnStatus *counters, std::string *why) {
  struct Key {
    const char *name;
    int *target;
    bool seen;
  };
  int version = 0;
  Key keys[] = {
      {"version", &version, false},
      {"junk_words_sum", &counters->junk_words, false},
      {"junk_learn_count", &counters->junk_learned_num, false},
      {"clean_words_sum", &counters->nojunk_words, false},
      {"clean_learn_count", &counters->nojunk_learned_num, false},
  };
  for (size_t i = 1; i < fields.size(); i++) {
    std::string_view field = fields[i];
    size_t eq = field.find('=');
    std::string_view name = field.substr(0, eq);
    Key *key = nullptr;
    for (Key &k : keys)
      if (name == k.name) key = &k;
    if (eq == std::string_view::npos || key == nullptr) {
      *why = "unknown status field \"" + std::string(field) + "\"";
      return false;
    }
    if (key->seen) {
      *why = "status field " + std::string(name) + " given twice";
      return false;
    }
    std::string count_why;
    if (!parse_count(field.substr(eq + 1), key->target, &count_why)) {
      *why = std::string(name) + ": " + count_why;
      return false;
    }
    key->seen = true;
  }
  for (const Key &k : keys) {
    if (!k.seen) {
      *why = std::string("status field ") + k.name + " missing";
      return false;
    }
  }
  if (version != 1) {
    *why = "status version " + std::to_string(version) + " is not 1";
    return false;
  }
  return true;
}

}  // namespace

std::string dump_escape(std::string_view token) {
  // A token that reads as the status line or as a comment starts escaped.
  std::string out;
  if (token == kStatusField || (!token.empty() && token[0] == '#')) {
    out = hex_escape(static_cast<unsigned char>(token[0]));
    token.remove_prefix(1);
  }
  return out + escape_bytes(token);
}

bool dump_unescape(std::string_view text, std::string *token,
                   std::string *why) {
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

std::string dump_record_line(const DumpRecord &record) {
  std::string out = dump_escape(record.token);
  out += '\t';
  out += std::to_string(record.junk);
  out += '\t';
  out += std::to_string(record.clean);
  out += '\n';
  return out;
}

bool parse_dump(std::string_view text, Dump *dump, DumpError *error) {
  *dump = Dump{};
  std::unordered_map<std::string, int> first_line;  // token -> line
  bool have_status = false;
  int number = 0;
  auto fail = [&](std::string message) {
    error->line = number;
    error->message = std::move(message);
    return false;
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    number++;
    if (number == 1) {
      if (line == kDumpHeader) continue;
      if (line.starts_with("# brenvok-dump "))
        return fail("dump format version \"" + std::string(line.substr(15)) +
                    "\" is not supported (this program reads version 1)");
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
    auto [it, inserted] = first_line.emplace(record.token, number);
    if (!inserted)
      return fail("token given twice (first on line " +
                  std::to_string(it->second) + ")");
    dump->records.push_back(std::move(record));
  }
  if (number == 0) return fail("empty input: not a brenvok dump");
  if (!have_status) return fail("no .status line");
  return true;
}
