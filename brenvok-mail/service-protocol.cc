/*
 * Writes requests and answers as bytes, reads them back, and moves bytes over a non-blocking
 * socket by a deadline. The parsers keep no state between calls: they start again at the first
 * byte, so a reader appends what arrived and calls again while the result is kMore. Both go
 * through parse_whole(), which needs parse_head() first because the body's size stands in the
 * head. The output struct is left alone on kMore and holds a full message only on kDone.
 * service_send() falls back on service_wait() when the socket takes no more.
 */
#include "brenvok-mail/service-protocol.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

constexpr size_t kMaxHeadBytes = 16 * 1024;
// The first line and the closing empty line count too, so a head has room for 62 fields.
constexpr size_t kMaxHeadLines = 64;

struct Head {
  std::string first;
  std::vector<std::pair<std::string, std::string>> fields;
  // Stays 0 when no Length line comes: such a message has an empty body.
  long long length = 0;
};

// Splits off the head; kMore until its empty line has come.
ServiceParse parse_head(std::string_view bytes, Head *head, size_t *body_at,
                        std::string *why) {
  size_t at = 0;
  bool first = true;
  size_t lines = 0;
  for (;;) {
    size_t eol = bytes.find('\n', at);
    if (eol == std::string_view::npos) {
      // With no line end in sight everything from the start is head, so a peer that never ends a
      // line gets kBad once past 16384 bytes instead of kMore for ever.
      if (bytes.size() > kMaxHeadBytes) {
        *why = "the head is too long";
        return ServiceParse::kBad;
      }
      return ServiceParse::kMore;
    }
    std::string_view line = bytes.substr(at, eol - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = eol + 1;
    // at counts only the head bytes consumed, so a large body that arrived in the same buffer does
    // not trip the limit.
    if (at > kMaxHeadBytes || ++lines > kMaxHeadLines) {
      *why = "the head is too long";
      return ServiceParse::kBad;
    }
    // Taken even when empty: an empty line ends the head only from the second line on.
    if (first) {
      head->first = std::string(line);
      first = false;
      continue;
    }
    if (line.empty()) break;
    // The first ": " splits, so a value may hold more of them: "Option: --x=a: b" gives "--x=a:
    // b". "Length:5", with no blank, is refused.
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) {
      *why = "a head line is not \"Name: value\"";
      return ServiceParse::kBad;
    }
    std::string name(line.substr(0, colon)), value(line.substr(colon + 2));
    if (name == "Length") {
      char *end = nullptr;
      // strtoll() alone would take leading blanks and a "+", hence the digit check on the first
      // character. A number too large becomes LLONG_MAX and is left to the size limit in
      // parse_whole().
      head->length = strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || head->length < 0 ||
          !g_ascii_isdigit(value[0])) {
        *why = "Length is not a number of bytes";
        return ServiceParse::kBad;
      }
    }
    head->fields.emplace_back(std::move(name), std::move(value));
  }
  *body_at = at;
  return ServiceParse::kDone;
}

// The whole message: head and body.
ServiceParse parse_whole(std::string_view bytes, long long max_body, Head *head,
                         std::string *body, std::string *why) {
  size_t body_at = 0;
  ServiceParse p = parse_head(bytes, head, &body_at, why);
  if (p != ServiceParse::kDone) return p;
  // Comes before the test for a whole body, so an oversize message is refused as soon as its head
  // is in, not after its body was gathered.
  if (head->length > max_body) {
    *why = "the message is over the service's size limit";
    return ServiceParse::kBad;
  }
  // body_at is at most bytes.size() and length is not negative, so neither the subtraction nor the
  // cast can wrap. Bytes after the body are ignored: "Length: 2" before "abc" yields "ab".
  if (bytes.size() - body_at < static_cast<size_t>(head->length))
    return ServiceParse::kMore;
  body->assign(bytes.substr(body_at, head->length));
  return ServiceParse::kDone;
}

void add_field(std::string *out, const char *name, const std::string &value) {
  *out += name;
  *out += ": ";
  *out += value;
  *out += "\r\n";
}

// A value sent in a head line may hold no line end.
bool one_line(const std::string &value) {
  return value.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

std::string encode_request(const ServiceRequest &r) {
  std::string out = std::string(kServiceVersion) + " " + r.command + "\r\n";
  // A line end inside a value would make its rest read as further head lines, so a user or option
  // that has one is left out.
  if (!r.user.empty() && one_line(r.user)) add_field(&out, "User", r.user);
  for (const std::string &o : r.options)
    if (one_line(o)) add_field(&out, "Option", o);
  if (r.builtin_defaults) add_field(&out, "Defaults", "builtin");
  add_field(&out, "Length", std::to_string(r.body.size()));
  out += "\r\n";
  out += r.body;
  return out;
}

std::string encode_answer(const ServiceAnswer &a) {
  // The status is kept when the words are replaced, so the reader still learns the result.
  std::string words = one_line(a.words) ? a.words : "failed";
  std::string out = std::string(kServiceVersion) + " " +
                    std::to_string(a.status) + " " + words + "\r\n";
  if (!a.verdict.empty()) add_field(&out, "Verdict", a.verdict);
  if (!a.prob.empty()) add_field(&out, "Probability", a.prob);
  if (!a.outcome.empty()) add_field(&out, "Outcome", a.outcome);
  if (!a.previous.empty() && one_line(a.previous))
    add_field(&out, "Previous", a.previous);
  add_field(&out, "Length", std::to_string(a.body.size()));
  out += "\r\n";
  out += a.body;
  return out;
}

ServiceParse parse_request(std::string_view bytes, long long max_body,
                           ServiceRequest *out, std::string *why) {
  Head head;
  std::string body;
  ServiceParse p = parse_whole(bytes, max_body, &head, &body, why);
  if (p != ServiceParse::kDone) return p;
  const std::string prefix = std::string(kServiceVersion) + " ";
  // rfind() from position 0 tests only the start. The blank in the prefix matters: "BRENVOK/10
  // PING" does not match.
  if (head.first.rfind(prefix, 0) != 0) {
    *why =
        "not a request of this protocol (" + std::string(kServiceVersion) + ")";
    return ServiceParse::kBad;
  }
  *out = ServiceRequest{};
  // Not compared with the known commands here, so it may be empty or one the service does not
  // have.
  out->command = head.first.substr(prefix.size());
  for (const auto &[name, value] : head.fields) {
    if (name == "User") {
      out->user = value;
    } else if (name == "Option") {
      out->options.push_back(value);
    } else if (name == "Defaults") {
      if (value != "builtin") {
        *why = "Defaults takes builtin, not \"" + value + "\"";
        return ServiceParse::kBad;
      }
      out->builtin_defaults = true;
    } else if (name != "Length") {
      *why = "unknown head line \"" + name + "\"";
      return ServiceParse::kBad;
    }
  }
  out->body = std::move(body);
  return ServiceParse::kDone;
}

ServiceParse parse_answer(std::string_view bytes, long long max_body,
                          ServiceAnswer *out, std::string *why) {
  Head head;
  std::string body;
  ServiceParse p = parse_whole(bytes, max_body, &head, &body, why);
  if (p != ServiceParse::kDone) return p;
  const std::string prefix = std::string(kServiceVersion) + " ";
  *out = ServiceAnswer{};
  std::string rest = head.first.rfind(prefix, 0) == 0
                         ? head.first.substr(prefix.size())
                         : std::string();
  char *end = nullptr;
  long status = strtol(rest.c_str(), &end, 10);
  // For "75 busy" strtol() stops at the blank, giving 75 and the words "busy". The blank is
  // required, so "75" alone is refused; a missing prefix left rest empty and fails here too.
  if (rest.empty() || end == rest.c_str() || *end != ' ' || status < 0 ||
      status > 255) {
    *why = "not an answer of this protocol";
    return ServiceParse::kBad;
  }
  out->status = static_cast<int>(status);
  out->words = end + 1;
  for (const auto &[name, value] : head.fields) {
    // Unlike in a request, names not listed here are passed over without an error.
    if (name == "Verdict") out->verdict = value;
    if (name == "Probability") out->prob = value;
    if (name == "Outcome") out->outcome = value;
    if (name == "Previous") out->previous = value;
  }
  out->body = std::move(body);
  return ServiceParse::kDone;
}

bool service_user_name_valid(std::string_view name, std::string *why) {
  if (name.empty() || name.size() > 64) {
    *why = "a user name has 1 to 64 characters";
    return false;
  }
  if (name[0] == '.' || name[0] == '-') {
    *why = "a user name does not start with \".\" or \"-\"";
    return false;
  }
  if (name.find("..") != std::string_view::npos) {
    *why = "a user name holds no \"..\"";
    return false;
  }
  for (char c : name) {
    // Bytes from 0x80 up are refused whether char is signed (negative, so below the blank) or
    // unsigned (above 0x7f).
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '\\' || c == '%') {
      *why =
          "a user name holds printable characters only, no blank, \"/\", "
          "\"\\\" or \"%\"";
      return false;
    }
  }
  return true;
}

std::string service_user_data_dir(const std::string &templ,
                                  const std::string &user) {
  std::string out;
  for (size_t i = 0; i < templ.size(); i++) {
    // The inserted name is not scanned again, and a "%" at the end or before another letter is
    // copied as it stands.
    if (templ[i] == '%' && i + 1 < templ.size() && templ[i + 1] == 'u') {
      out += user;
      i++;
    } else {
      out += templ[i];
    }
  }
  return out;
}

bool service_wait(int fd, short events, long long deadline) {
  for (;;) {
    // Microseconds to milliseconds, worked out anew each round so that signals do not stretch the
    // wait. With 900 left ms is 0: poll() looks once without waiting, and an fd that is ready
    // still counts.
    gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    int ms = left > 0 ? static_cast<int>(std::min<gint64>(left, INT_MAX)) : 0;
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, ms);
    // poll() also reports errors and hang-ups this way, so true does not promise that the next
    // send or read succeeds.
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool service_send(int fd, std::string_view bytes, long long deadline) {
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; otherwise SIGPIPE would by default
    // end the process.
    ssize_t n =
        send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The deadline is looked at only when the socket is full. After false, part of the bytes may
    // already have gone out.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        service_wait(fd, POLLOUT, deadline))
      continue;
    return false;
  }
  return true;
}
