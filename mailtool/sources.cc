/*
 * Joins the messages of several operands into one stream and interprets the values given for
 * formats. next() opens one source at a time, in order, and drops it at its end before moving on.
 */
#include "mailtool/sources.h"

#include <cstring>

SourceWalk::SourceWalk(std::vector<std::string> operands, SourceFormat format)
    : operands_(std::move(operands)), format_(format) {
  if (operands_.empty()) operands_.push_back("-");
}

int SourceWalk::next(SourceMessage *msg, std::string *error) {
  for (;;) {
    if (current_ == nullptr) {
      if (index_ >= operands_.size()) return 0;
      // The index moves on before the opening, so an operand that fails is reported once and not
      // tried again.
      const std::string &path = operands_[index_++];
      current_ = message_source_open(path, format_, error);
      if (current_ == nullptr) {
        missing_++;
        return -1;
      }
    }
    int r = current_->next(msg, error);
    if (r != 0) return r;
    current_.reset();
  }
}

double SourceWalk::fraction_done() const {
  if (operands_.empty()) return 1;
  // An open source counts as not done: with the second of three open, index_ is 2 and the result
  // 1/3.
  double done = static_cast<double>(index_) - (current_ != nullptr ? 1 : 0);
  return done / operands_.size();
}

// Of several source formats the last one wins.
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
