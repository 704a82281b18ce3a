/*
 * Hands out the messages of a list of operands one by one, with one source open at a time, and
 * estimates how far the walk has come. next() opens an operand, measures it for fraction_done()
 * and drops it at its end, leaving a note about skipped files for take_note().
 * parse_format_values() separately sorts format names into input and output ones.
 */
#include "brenvok-mail/sources.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

// The entries of dir that are not dot files; 0 when it cannot be read.
double count_entries(const std::string &dir) {
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) return 0;
  double n = 0;
  while (const char *name = g_dir_read_name(d))
    if (name[0] != '.') n++;
  g_dir_close(d);
  return n;
}

}  // namespace

SourceWalk::SourceWalk(std::vector<std::string> operands, SourceFormat format,
                       bool quiet)
    : operands_(std::move(operands)), format_(format), quiet_(quiet) {
  if (operands_.empty()) operands_.push_back("-");
}

// Positive for a message, 0 when all operands are used up, negative for an error. index_ moves on
// before the open, so a call after a failed open goes on with the next operand.
int SourceWalk::next(SourceMessage *msg, std::string *error) {
  for (;;) {
    if (current_ == nullptr) {
      if (index_ >= operands_.size()) return 0;
      const std::string &path = operands_[index_++];
      current_ = message_source_open(path, format_, error);
      if (current_ == nullptr) {
        missing_++;
        return -1;
      }
      measure(path);
    }
    int r = current_->next(msg, error);
    if (r > 0)
      done_ += by_bytes_ ? msg->bytes.size() + msg->from_line.size() : 1;
    if (r != 0) return r;
    // Read before the reset below drops the source; index_ already points past its operand, hence
    // the - 1.
    if (long n = current_->skipped(); n > 0 && !quiet_)
      note_ = operands_[index_ - 1] + ": skipped " + std::to_string(n) +
              (n == 1 ? " file that is" : " files that are") +
              " not mail (no header line at the start)";
    current_.reset();
  }
}

bool SourceWalk::take_note(std::string *note) {
  if (note_.empty()) return false;
  *note = std::move(note_);
  note_.clear();
  return true;
}

void SourceWalk::measure(const std::string &path) {
  total_ = done_ = 0;
  by_bytes_ = false;
  struct stat st;
  if (path == "-" || stat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    by_bytes_ = true;
    total_ = static_cast<double>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    // An estimate: in a Maildir the top level also counts "new", "cur" and "tmp" themselves. In a
    // plain directory the two subdirectories add 0.
    total_ = count_entries(path) + count_entries(path + "/new") +
             count_entries(path + "/cur");
  }
}

double SourceWalk::fraction_done() const {
  if (operands_.empty()) return 1;
  // index_ counts the open operand as finished, so its unread share is taken off. With the second
  // of four half read: 2 - 0.5 = 1.5, so 0.375. An unknown total counts as nothing read.
  double done = static_cast<double>(index_);
  if (current_ != nullptr)
    done -= 1 - (total_ > 0 ? std::min(1.0, done_ / total_) : 0);
  return done / operands_.size();
}

bool parse_format_values(char **values, SourceFormat *source_format,
                         std::string *output_format, std::string *error) {
  static const char *const kOutputFormats[] = {"text", "tsv", "json"};
  for (char **v = values; v != nullptr && *v != nullptr; v++) {
    if (strcmp(*v, "auto") == 0) {
      *source_format = SourceFormat::kAuto;
      continue;
    }
    if (source_format_from_name(*v, source_format)) continue;
    bool output = false;
    // With a null output_format the output names are unknown formats. Where several values of one
    // kind are given, the last wins.
    if (output_format != nullptr)
      for (const char *name : kOutputFormats)
        if (strcmp(*v, name) == 0) {
          *output_format = name;
          output = true;
        }
    if (output) continue;
    *error = std::string("unknown format '") + *v + "'";
    return false;
  }
  return true;
}
