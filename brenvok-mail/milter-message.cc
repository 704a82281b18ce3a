/*
 * Collects header fields and body chunks and rebuilds them as one byte string, with a single kind
 * of line end throughout the header and the body untouched. add_field() and add_body() keep a
 * running size; once it passes the limit, the stored content is dropped and bytes() gives an empty
 * string. Values are stored just as they follow the colon, so bytes() adds no blank of its own.
 */
#include "brenvok-mail/milter-message.h"

#include <glib.h>

namespace {

constexpr std::string_view kVerdictName = "X-Brenvok";

// The line end of the first line end in text: "\r\n" or "\n"; "" for none.
std::string_view first_line_end(std::string_view text) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return "";
  return lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// text with each of its line ends (CRLF or LF) made eol.
void append_with_line_end(std::string *out, std::string_view text,
                          std::string_view eol) {
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) {
      out->append(text.substr(at));
      break;
    }
    // The lf > at test keeps the look back within this line; at lf 0, lf - 1 would wrap round.
    size_t end = lf > at && text[lf - 1] == '\r' ? lf - 1 : lf;
    out->append(text.substr(at, end - at));
    out->append(eol);
    at = lf + 1;
  }
}

// The name without the blanks old mail has before the colon.
std::string_view trimmed_name(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
    name.remove_suffix(1);
  return name;
}

// A string_view need not end in NUL, so the lengths are compared first and then bound the
// comparison.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void MilterMessage::add_field(std::string_view name, std::string_view value,
                              bool values_keep_space) {
  // "Name:" value and a line end (counted as one byte: too_big() never
  // says so of a message that is not).
  size_ += static_cast<long long>(name.size() + 1 + !values_keep_space +
                                  value.size() + 1);
  // size_ never shrinks, so a message once too big stays so, and later fields are counted but not
  // stored.
  if (too_big()) {
    fields_.clear();
    return;
  }
  // The blank added here is the one counted above: "Subject" with "hi" is stored as " hi" and
  // counts 7 + 1 + 1 + 2 + 1 = 12.
  Field field{std::string(name), values_keep_space ? std::string(value)
                                                   : " " + std::string(value)};
  fields_.push_back(std::move(field));
}

void MilterMessage::add_body(std::string_view chunk) {
  size_ += static_cast<long long>(chunk.size());
  if (too_big()) {
    fields_.clear();
    body_.clear();
    body_.shrink_to_fit();
    return;
  }
  body_.append(chunk);
}

std::string MilterMessage::bytes() const {
  if (too_big()) return "";
  // Looked for in the joined body, so a CR and LF split between two chunks still count as CRLF.
  std::string_view eol = first_line_end(body_);
  for (const Field &field : fields_)
    if (eol.empty()) eol = first_line_end(field.value);
  if (eol.empty()) eol = "\r\n";
  std::string out;
  // size_ has one byte for each field's line end; the extra bytes make room for CRLF. This is only
  // a reservation, and folds that grow from LF to CRLF may still enlarge the string.
  out.reserve(static_cast<size_t>(size_) + fields_.size() + 2);
  for (const Field &field : fields_) {
    out.append(field.name);
    out.push_back(':');
    append_with_line_end(&out, field.value, eol);
    out.append(eol);
  }
  out.append(eol);
  out.append(body_);
  return out;
}

std::vector<std::pair<std::string, int>> MilterMessage::verdict_fields() const {
  std::vector<std::pair<std::string, int>> found;
  for (size_t i = 0; i < fields_.size(); i++) {
    const std::string &name = fields_[i].name;
    if (!same_name(trimmed_name(name), kVerdictName)) continue;
    int index = 0;
    // Counts up to and including field i, so the index starts at 1. The name is compared
    // untrimmed: "X-Brenvok " is numbered apart from "X-Brenvok".
    for (size_t j = 0; j <= i; j++)
      if (same_name(fields_[j].name, name)) index++;
    found.emplace_back(name, index);
  }
  return {found.rbegin(), found.rend()};
}

std::string milter_recipient_user(std::string_view recipient) {
  if (!recipient.empty() && recipient.front() == '<')
    recipient.remove_prefix(1);
  if (!recipient.empty() && recipient.back() == '>') recipient.remove_suffix(1);
  size_t at = recipient.rfind('@');
  std::string_view local =
      at == std::string_view::npos ? recipient : recipient.substr(0, at);
  size_t plus = local.find('+');
  if (plus != std::string_view::npos) local = local.substr(0, plus);
  std::string user(local);
  for (char &c : user) c = g_ascii_tolower(c);
  return user;
}
