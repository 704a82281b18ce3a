// The X-Brenvok field the filter command adds to a message, and the message
// around it: everything but earlier X-Brenvok fields stays byte for byte.
#ifndef BRENVOK_MAIL_VERDICT_FIELD_H_
#define BRENVOK_MAIL_VERDICT_FIELD_H_

#include <string>
#include <string_view>
#include <vector>

// A message as a delivery agent hands it over.
struct FilterInput {
  std::string_view from_line;  // a leading "From " line with its line end
  std::string_view message;    // the rest: the message itself
};

// Splits off a leading mbox "From " line. Both parts view input.
FilterInput split_from_line(std::string_view input);

// The line end the message uses, that of its first line: "\r\n" or "\n";
// when the message has no line end at all, that of the From_ line, else
// "\n".
std::string_view message_line_end(const FilterInput &input);

// The text of the field with the given line end, never folded:
// "X-Brenvok: junk; prob=0.998712".
std::string verdict_field(const char *verdict, double prob,
                          std::string_view line_end);

// The pieces of the output, in order, viewing input and field: the From_
// line, then field, then the message with every X-Brenvok field of its
// header (name in any case, with its continuation lines) left out.
std::vector<std::string_view> filtered_pieces(const FilterInput &input,
                                              std::string_view field);

#endif  // BRENVOK_MAIL_VERDICT_FIELD_H_
