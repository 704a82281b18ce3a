#include "brenvok-mail/verdict-field.h"

#include <glib.h>

#include "brenvok-mail/verdict.h"

namespace {

constexpr std::string_view kFieldName = "X-Brenvok";

// The line of text starting at pos, with its line feed (if any).
std::string_view line_at(std::string_view text, size_t pos) {
  size_t end = text.find('\n', pos);
  end = end == std::string_view::npos ? text.size() : end + 1;
  return text.substr(pos, end - pos);
}

bool is_empty_line(std::string_view line) {
  return line == "\n" || line == "\r\n";
}

bool is_continuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// True when line starts a field named X-Brenvok ("X-Brenvok:", in any case,
// blanks allowed before the colon as old mail has them).
bool is_verdict_field(std::string_view line) {
  if (line.size() <= kFieldName.size() ||
      g_ascii_strncasecmp(line.data(), kFieldName.data(), kFieldName.size()) !=
          0)
    return false;
  size_t p = kFieldName.size();
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
  return p < line.size() && line[p] == ':';
}

}  // namespace

FilterInput split_from_line(std::string_view input) {
  FilterInput parts{{}, input};
  // A From_ line is a line: without a line end there is none to keep apart.
  if (input.substr(0, 5) == "From " &&
      input.find('\n') != std::string_view::npos) {
    parts.from_line = line_at(input, 0);
    parts.message = input.substr(parts.from_line.size());
  }
  return parts;
}

std::string_view message_line_end(const FilterInput &input) {
  for (std::string_view text : {input.message, input.from_line}) {
    size_t lf = text.find('\n');
    if (lf != std::string_view::npos)
      return lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
  }
  return "\n";
}

std::string verdict_field(const char *verdict, double prob,
                          std::string_view line_end) {
  std::string field =
      std::string(kFieldName) + ": " + verdict + "; prob=" + format_prob(prob);
  field += line_end;
  return field;
}

std::vector<std::string_view> filtered_pieces(const FilterInput &input,
                                              std::string_view field) {
  std::vector<std::string_view> pieces;
  if (!input.from_line.empty()) pieces.push_back(input.from_line);
  pieces.push_back(field);

  std::string_view message = input.message;
  size_t kept_from = 0;  // start of the bytes not yet placed in pieces
  size_t pos = 0;
  bool dropping = false;  // inside an X-Brenvok field
  while (pos < message.size()) {
    std::string_view line = line_at(message, pos);
    if (is_empty_line(line)) break;  // the body follows
    bool drop = is_continuation(line) ? dropping : is_verdict_field(line);
    if (drop && !dropping && pos > kept_from)
      pieces.push_back(message.substr(kept_from, pos - kept_from));
    if (!drop && dropping) kept_from = pos;
    dropping = drop;
    pos += line.size();
  }
  if (dropping) kept_from = pos;
  if (kept_from < message.size()) pieces.push_back(message.substr(kept_from));
  return pieces;
}
