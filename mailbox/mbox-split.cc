#include "mailbox/mbox-split.h"

#include <string.h>

#include <cstdint>

#include "mailbox/from-line.h"

namespace {

constexpr std::string_view kFolderInternalSubject =
    "DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA";

// The position just past the line that starts at `p`.
size_t line_end(std::string_view data, size_t p) {
  const void *nl = memchr(data.data() + p, '\n', data.size() - p);
  return nl != nullptr ? static_cast<const char *>(nl) - data.data() + 1
                       : data.size();
}

// The length of the empty line ("\n" or "\r\n") at `p`, or 0.
size_t empty_line_at(std::string_view data, size_t p) {
  if (p < data.size() && data[p] == '\n') return 1;
  if (p + 1 < data.size() && data[p] == '\r' && data[p + 1] == '\n') return 2;
  return 0;
}

bool from_line_at(std::string_view data, size_t p) {
  return p < data.size() && data.compare(p, 5, "From ") == 0 &&
         is_from_line(data.substr(p, line_end(data, p) - p));
}

// The line ending with the LF at `q` is empty (just "\n" or "\r\n") and
// starts at or after `floor`: its start in *start.
bool empty_line_ends_at(std::string_view data, size_t q, size_t floor,
                        size_t *start) {
  if (q == 0 || data[q - 1] == '\n') {
    *start = q;
  } else if (data[q - 1] == '\r' && (q == 1 || data[q - 2] == '\n')) {
    *start = q - 1;
  } else {
    return false;
  }
  return *start >= floor;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Strips the line end and the blanks around a field's value.
std::string_view field_value(std::string_view line, size_t name_len) {
  std::string_view v = line.substr(name_len);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' ||
                        v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  return v;
}

// Calls visit(line) for each header line of the message at `start` (up to
// the empty line that ends the header). Returns the position of the body,
// or npos when no empty line ends the header.
template <typename Visit>
size_t walk_header(std::string_view data, size_t start, Visit visit) {
  size_t p = start;
  while (p < data.size()) {
    size_t empty = empty_line_at(data, p);
    if (empty > 0) return p + empty;
    size_t eol = line_end(data, p);
    visit(data.substr(p, eol - p));
    p = eol;
  }
  return std::string_view::npos;
}

// The body position and the first well-formed Content-Length of the message
// at `start`; false when it has none or no body.
bool content_length(std::string_view data, size_t start, size_t *body,
                    uint64_t *length) {
  bool found = false;
  size_t b = walk_header(data, start, [&](std::string_view line) {
    if (found || !starts_with_nocase(line, "content-length:")) return;
    std::string_view v = field_value(line, 15);
    if (v.empty() || v.size() > 15) return;
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *length = n;
    found = true;
  });
  if (!found || b == std::string_view::npos) return false;
  *body = b;
  return true;
}

}  // namespace

bool MboxSplitter::next(MboxPiece *piece) {
  if (pos_ >= data_.size()) return false;
  size_t start = pos_;
  size_t msg = from_line_at(data_, start) ? line_end(data_, start) : start;
  size_t end = data_.size();
  size_t next = data_.size();
  bool cut = false;

  size_t body;
  uint64_t length;
  if (content_length(data_, msg, &body, &length) &&
      length <= data_.size() - body) {
    size_t t = body + static_cast<size_t>(length);
    size_t empty = empty_line_at(data_, t);
    if (t == data_.size() || from_line_at(data_, t)) {
      end = next = t;
      cut = true;
    } else if (empty > 0 &&
               (t + empty == data_.size() || from_line_at(data_, t + empty))) {
      end = t;
      next = t + empty;
      cut = true;
    }
  }

  if (!cut) {
    // The next "\nFrom " whose line is a From_ line after an empty line.
    size_t q = msg;
    while (q < data_.size()) {
      const void *hit =
          memmem(data_.data() + q, data_.size() - q, "\nFrom ", 6);
      if (hit == nullptr) break;
      q = static_cast<const char *>(hit) - data_.data();
      size_t empty_start;
      if (empty_line_ends_at(data_, q, msg, &empty_start) &&
          from_line_at(data_, q + 1)) {
        end = empty_start;
        next = q + 1;
        cut = true;
        break;
      }
      q++;
    }
  }
  if (!cut && end > msg && data_[end - 1] == '\n') {
    // The separator after the last message.
    size_t empty_start;
    if (empty_line_ends_at(data_, end - 1, msg, &empty_start))
      end = empty_start;
  }

  pos_ = next;
  // An empty line before the first From_ line is a separator, not a message.
  if (start == 0 && msg == 0 && end == 0) return this->next(piece);
  piece->from_line = data_.substr(start, msg - start);
  piece->message = data_.substr(msg, end - msg);
  return true;
}

bool is_folder_internal_data(std::string_view message) {
  bool subject = false, imap = false;
  walk_header(message, 0, [&](std::string_view line) {
    if (starts_with_nocase(line, "subject:") &&
        field_value(line, 8) == kFolderInternalSubject)
      subject = true;
    if (starts_with_nocase(line, "x-imap:") ||
        starts_with_nocase(line, "x-imapbase:"))
      imap = true;
  });
  return subject && imap;
}
