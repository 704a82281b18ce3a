// One message as a milter is handed it: header fields as names and values,
// then body chunks. Collected here, it becomes the bytes the filter command
// would read for the same message, so that both decide alike; and what the
// milter must ask the mail system to change follows from its fields.
#ifndef BRENVOK_MAIL_MILTER_MESSAGE_H_
#define BRENVOK_MAIL_MILTER_MESSAGE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class MilterMessage {
 public:
  // Keeps the bytes of a message of at most max_size bytes; of a larger one
  // only its size.
  explicit MilterMessage(long long max_size) : max_size_(max_size) {}

  // A field as the mail system passes it: the value starts with the blanks
  // after the colon when values_keep_space (SMFIP_HDR_LEADSPC was agreed),
  // else without them, and holds the line ends of a folded field.
  void add_field(std::string_view name, std::string_view value,
                 bool values_keep_space);
  void add_body(std::string_view chunk);

  // The size of the message as rebuilt (counted on when it is too big).
  long long size() const { return size_; }
  bool too_big() const { return size_ > max_size_; }
  // The message: each field "Name: value" (or "Name:value" as received with
  // its blanks) and an empty line, all with the line end the message uses
  // (that of the body's first line, else of a folded field, else CRLF, as
  // SMTP carries mail), then the body as it came. "" when too_big().
  std::string bytes() const;

  // The fields named X-Brenvok in any case, as (name as received, index
  // among the fields of that name in any case, from 1), in the order to
  // remove them with smfi_chgheader: the last first, so that no removal
  // moves the index of one still to come.
  std::vector<std::pair<std::string, int>> verdict_fields() const;

 private:
  struct Field {
    std::string name, value;  // value as the line holds it after the colon
  };
  long long max_size_;
  long long size_ = 1;  // the empty line after the header
  std::vector<Field> fields_;
  std::string body_;
};

// The user name a recipient address stands for: its local part without a
// "+extension", lower-cased ("<Alice+lists@example.org>" -> "alice"); the
// angle brackets are optional, and an address without "@" is all local part.
std::string milter_recipient_user(std::string_view recipient);

#endif  // BRENVOK_MAIL_MILTER_MESSAGE_H_
