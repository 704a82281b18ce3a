#include "mailbox/from-line.h"

#include <cstddef>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A cursor over the line; every step either consumes what it names and
// returns true, or leaves the position alone and returns false.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ == s_.size(); }
  size_t pos() const { return pos_; }
  void set_pos(size_t pos) { pos_ = pos; }

  bool spaces() {
    size_t p = pos_;
    while (p < s_.size() && is_space(s_[p])) p++;
    if (p == pos_) return false;
    pos_ = p;
    return true;
  }
  // One of the three-letter names in `names` (lower case, packed).
  bool name_of(const char *names, size_t count) {
    if (s_.size() - pos_ < 3) return false;
    for (size_t i = 0; i < count; i++) {
      const char *n = names + 3 * i;
      if (lower(s_[pos_]) == n[0] && lower(s_[pos_ + 1]) == n[1] &&
          lower(s_[pos_ + 2]) == n[2]) {
        pos_ += 3;
        return true;
      }
    }
    return false;
  }
  // Between `min` and `max` digits; their value in *value.
  bool digits(size_t min, size_t max, int *value) {
    size_t p = pos_;
    int v = 0;
    while (p < s_.size() && p - pos_ < max && is_digit(s_[p]))
      v = v * 10 + (s_[p++] - '0');
    if (p - pos_ < min || (p < s_.size() && is_digit(s_[p]))) return false;
    pos_ = p;
    if (value != nullptr) *value = v;
    return true;
  }
  bool chr(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  // A time zone: 1 to 5 letters ("UTC", "CEST") or a numeric offset.
  bool zone() {
    size_t p = pos_;
    if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) {
      pos_++;
      if (digits(4, 4, nullptr)) return true;
      pos_ = p;
      return false;
    }
    while (p < s_.size() && p - pos_ < 6 && is_alpha(s_[p])) p++;
    if (p == pos_ || p - pos_ > 5 || (p < s_.size() && !is_space(s_[p])))
      return false;
    pos_ = p;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

constexpr char kWeekdays[] = "montuewedthufrisatsun";
constexpr char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";

// The date from the cursor's position to the end of the line.
bool date_follows(Cursor c) {
  int day = 0, hour = 0, minute = 0, second = 0;
  if (!c.name_of(kWeekdays, 7)) return false;
  if (!c.spaces() || !c.name_of(kMonths, 12) || !c.spaces()) return false;
  if (!c.digits(1, 2, &day) || day < 1 || day > 31 || !c.spaces()) return false;
  if (!c.digits(1, 2, &hour) || hour > 23 || !c.chr(':') ||
      !c.digits(2, 2, &minute) || minute > 59)
    return false;
  if (c.chr(':') && (!c.digits(2, 2, &second) || second > 60)) return false;
  if (!c.spaces()) return false;
  // The zone may stand before the year ("PST 1990") or after it.
  size_t before_zone = c.pos();
  if (!c.digits(4, 4, nullptr)) {
    if (!c.zone() || !c.spaces() || !c.digits(4, 4, nullptr)) {
      c.set_pos(before_zone);
      return false;
    }
  }
  if (c.at_end()) return true;
  // Whatever follows must be set off by a space: "+0000", "remote from x".
  return c.spaces();
}

}  // namespace

bool is_from_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, 5) != "From ") return false;
  std::string_view rest = line.substr(5);
  Cursor c(rest);
  // With a sender: skip it and the spaces after it.
  size_t sender = 0;
  while (sender < rest.size() && !is_space(rest[sender])) sender++;
  if (sender > 0 && sender < rest.size()) {
    Cursor after(rest);
    after.set_pos(sender);
    if (after.spaces() && date_follows(after)) return true;
  }
  // Without one ("From  Thu Mar 7 ..." or "From Thu Mar 7 ...").
  c.spaces();
  return date_follows(c);
}
