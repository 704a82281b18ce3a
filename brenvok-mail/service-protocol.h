// The protocol between brenvok-mail's thin client and its service, on a
// Unix socket (or a loopback TCP port). A request and its answer are each a
// head of lines, an empty line and a body of as many bytes as the head says:
//
//   BRENVOK/1 FILTER                 FILTER, CLASSIFY, LEARN or PING
//   User: alice                      for a service run with --users
//   Option: --method=fisher          the command's options, any number
//   Defaults: builtin                optional: see below
//   Length: 5120
//                                    (an empty line)
//   ...the message, 5120 bytes...
//
//   BRENVOK/1 0 OK                   a status and its words
//   Verdict: junk
//   Probability: 0.99871234567890123
//   Length: 5163
//
//   ...for FILTER, the message as the filter writes it...
//
// A LEARN request's options are those of learn (--junk or --clean,
// --unlearn, --force) or --forget; its answer tells what the ledger made
// of the message ("Outcome: learned", flipped, skipped, unlearned,
// not-learned or failed) and what it held before ("Previous: j20270102").
//
// A FILTER or CLASSIFY request scores with the service's own --method,
// Fisher parameters and --max-size under the options it names; with
// "Defaults: builtin" it scores with brenvok-mail's built-in defaults
// under them instead, as the program would with no settings file: what
// brenvok-client sends, which knows none of those defaults.
//
// Lines end with CRLF (a lone LF is taken too). The statuses are those of
// <sysexits.h>: 0 done, 64 a request the service does not take, 75 the
// store cannot be used now, 77 a user the client may not name.
#ifndef BRENVOK_MAIL_SERVICE_PROTOCOL_H_
#define BRENVOK_MAIL_SERVICE_PROTOCOL_H_

#include <string>
#include <string_view>
#include <vector>

inline constexpr char kServiceVersion[] = "BRENVOK/1";

struct ServiceRequest {
  std::string command;  // FILTER, CLASSIFY, PING
  std::string user;     // "" when not named
  std::vector<std::string> options;
  std::string body;
  // "Defaults: builtin": the service's own scoring options do not apply.
  bool builtin_defaults = false;
};

struct ServiceAnswer {
  int status = 0;
  std::string words;     // "OK", or what went wrong
  std::string verdict;   // junk, clean, uncertain (when classified)
  std::string prob;      // all the digits, as format_prob_full() writes
  std::string outcome;   // for LEARN
  std::string previous;  // for LEARN: the ledger's entry before, if any
  std::string body;
};

std::string encode_request(const ServiceRequest &request);
std::string encode_answer(const ServiceAnswer &answer);

// Reading what arrives so far.
enum class ServiceParse {
  kMore,  // not whole yet
  kDone,  // *out holds it; *used the bytes it took
  kBad,   // it is not one (why says what is wrong)
};

// A request from the bytes that came; a body over max_body is kBad.
ServiceParse parse_request(std::string_view bytes, long long max_body,
                           ServiceRequest *out, std::string *why);
ServiceParse parse_answer(std::string_view bytes, long long max_body,
                          ServiceAnswer *out, std::string *why);

// Sends bytes on the non-blocking socket fd by the deadline (a monotonic
// time, as g_get_monotonic_time() gives it). False when the peer went or
// the deadline passed.
bool service_send(int fd, std::string_view bytes, long long deadline);
// Waits until fd is ready for events (poll's) or the deadline passes.
bool service_wait(int fd, short events, long long deadline);

// Whether name may name a user of the service: 1 to 64 bytes of printable
// ASCII with no blank, no "/", no "\", no "%" and no ".." and not starting
// with "." or "-", as the user names mail systems pass do; false with *why.
bool service_user_name_valid(std::string_view name, std::string *why);
// The data directory of user: template with each "%u" replaced by user.
std::string service_user_data_dir(const std::string &templ,
                                  const std::string &user);

#endif  // BRENVOK_MAIL_SERVICE_PROTOCOL_H_
