// filter: one message from standard input to standard output, with its
// verdict in an X-Brenvok field. It fails open: whatever goes wrong before
// the output starts, the message goes out unchanged (or, as asked, is left
// to the mail system with a status that makes it try again or keep it), and
// status 0 always means the whole message was written.
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/filtering.h"
#include "brenvok-mail/log.h"
#include "brenvok-mail/scoring.h"
#include "brenvok-mail/service-client.h"
#include "brenvok-mail/verdict-field.h"
#include "brenvok-mail/verdict.h"
#include "store/store.h"
#include "util/fd-io.h"
#include "util/standard-fds.h"

namespace {

// Below the 10 seconds after which Dovecot's Sieve kills a filter.
constexpr double kDefaultTimeout = 8;

enum class OnError { kPass, kTempfail, kFail };

// What the emergency handler may do, set by the main flow as it goes.
enum Phase { kReading, kHolding, kWriting };
volatile sig_atomic_t phase = kReading;
volatile sig_atomic_t on_error_code = static_cast<int>(OnError::kPass);
volatile sig_atomic_t deadline_passed = 0;  // SIGALRM came while kReading
const char *held_bytes = nullptr;           // the whole input while kHolding
size_t held_size = 0;

// The deadline passed or a termination signal came. Before the output
// starts this ends the run at once as --on-error says, with only
// async-signal-safe calls: the databases are open read only, so ending here
// leaves them as they were. Once writing has begun the output is finished.
void emergency(int sig) {
  if (phase == kWriting) return;
  // The reading loop watches the deadline itself, and says why it stops.
  if (phase == kReading && sig == SIGALRM) {
    deadline_passed = 1;
    return;
  }
  OnError on_error = static_cast<OnError>(on_error_code);
  if (on_error == OnError::kFail) _exit(EX_SOFTWARE);
  if (on_error == OnError::kPass && phase == kHolding)
    _exit(fd_write_all(STDOUT_FILENO, held_bytes, held_size) ? 0 : EX_IOERR);
  // Not all of the message is here yet: only the mail system still has it.
  _exit(EX_TEMPFAIL);
}

void install_emergency(double timeout) {
  struct sigaction action = {};
  action.sa_handler = emergency;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGALRM, SIGTERM, SIGINT, SIGHUP})
    sigaction(sig, &action, nullptr);
  // A reader that went away must show as a write error, not kill the run.
  signal(SIGPIPE, SIG_IGN);
  struct itimerval timer = {};
  timer.it_value.tv_sec = static_cast<time_t>(timeout);
  timer.it_value.tv_usec =
      static_cast<suseconds_t>((timeout - timer.it_value.tv_sec) * 1e6);
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0)
    timer.it_value.tv_usec = 1;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop_timer() {
  struct itimerval timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
}

// Reads standard input to its end, giving up at deadline (monotonic
// microseconds). False with *error set, saying what to do, when it cannot
// be read or has not ended by then.
bool read_input(std::string *input, gint64 deadline, double timeout,
                std::string *error) {
  input->clear();
  if (size_t hint = fd_size_hint(STDIN_FILENO)) input->reserve(hint + 1);
  char buf[1 << 16];
  for (;;) {
    gint64 left = deadline - g_get_monotonic_time();
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    int ready = left <= 0 ? 0
                          : poll(&in, 1,
                                 static_cast<int>(std::min<gint64>(
                                     (left + 999) / 1000, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      char seconds[G_ASCII_DTOSTR_BUF_SIZE];
      g_ascii_formatd(seconds, sizeof(seconds), "%g", timeout);
      *error = std::string("the message did not arrive whole within ") +
               "--timeout (" + seconds +
               " s; a larger --timeout gives slow senders more time)";
      return false;
    }
    ssize_t n = ready < 0 ? -1 : read(STDIN_FILENO, buf, sizeof(buf));
    if (n == 0) return true;
    if (n > 0) {
      input->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    *error = std::string("cannot read the message: ") + strerror(errno);
    if (errno == EISDIR) *error += " (standard input must be the message)";
    return false;
  }
}

bool parse_on_error(const char *text, OnError *on_error) {
  if (strcmp(text, "pass") == 0) {
    *on_error = OnError::kPass;
  } else if (strcmp(text, "tempfail") == 0) {
    *on_error = OnError::kTempfail;
  } else if (strcmp(text, "fail") == 0) {
    *on_error = OnError::kFail;
  } else {
    return false;
  }
  return true;
}

// Writes the pieces to standard output. False on any write error.
bool write_output(const std::vector<std::string_view> &pieces) {
  phase = kWriting;
  stop_timer();
  for (std::string_view piece : pieces)
    if (!fd_write_all(STDOUT_FILENO, piece.data(), piece.size())) return false;
  // A file system may report a failed write only when the file is closed.
  return close(STDOUT_FILENO) == 0 || errno == EINTR;
}

// The run after the options: classifies the message and writes it out.
class FilterRun {
 public:
  FilterRun(Invocation &inv, OnError on_error, double timeout,
            long long max_size, const ScoringChain &chain)
      : inv_(inv),
        on_error_(on_error),
        timeout_(timeout),
        max_size_(max_size),
        chain_(chain),
        start_(g_get_monotonic_time()) {}
  // Asks the service at server first, with the scoring options given.
  void use_service(const std::string &server,
                   std::vector<std::string> options) {
    server_ = server;
    service_options_ = std::move(options);
  }

  int run();
  // Reads the message and passes it on unchanged, for why.
  int pass_unfiltered(const std::string &why);

 private:
  // Reads the whole message and holds it for the emergency handler. False
  // with *error set when it cannot be read whole in time.
  bool hold_input(std::string *error);
  // Writes the message as decided, or fails open.
  int finish(const FilterDecision &decision);
  // The service's answer written out, or false (after a log line) when it
  // gave none: the message is then filtered here.
  bool filtered_by_service(int *status);
  // Something went wrong before the output: acts as --on-error says.
  int fail_open(const std::string &why);
  int write_or_fail(const std::vector<std::string_view> &pieces);
  double seconds_left() const {
    return timeout_ - static_cast<double>(g_get_monotonic_time() - start_) /
                          G_USEC_PER_SEC;
  }

  Invocation &inv_;
  OnError on_error_;
  double timeout_;
  long long max_size_;
  ScoringChain chain_;  // the classifying chain of --method
  gint64 start_;
  std::string input_;
  bool have_input_ = false;
  std::string server_;
  std::vector<std::string> service_options_;
};

// The service gets at most kServiceWait, and half of what is left, so
// that the message can still be filtered here in time.
bool FilterRun::filtered_by_service(int *status) {
  ServiceRequest request;
  request.command = "FILTER";
  request.options = service_options_;
  request.options.push_back("--max-size=" + std::to_string(max_size_));
  request.body = input_;
  ServiceAnswer answer;
  std::string why;
  double wait = std::min(kServiceWait, seconds_left() / 2);
  if (!ask_service(server_, request, wait, &answer, &why)) {
    log_line(why + "; filtering here");
    return false;
  }
  if (answer.status != 0) {
    log_line("the service at " + server_ + " answered " +
             std::to_string(answer.status) + " (" + answer.words +
             "); filtering here");
    return false;
  }
  if (inv_.global().verbose && !answer.verdict.empty())
    log_line(answer.verdict + " prob=" + answer.prob + " from " + server_,
             true);
  *status = write_or_fail({std::string_view(answer.body)});
  return true;
}

int FilterRun::write_or_fail(const std::vector<std::string_view> &pieces) {
  if (write_output(pieces)) return 0;
  log_line(std::string("cannot write the message: ") + strerror(errno));
  return EX_IOERR;
}

int FilterRun::fail_open(const std::string &why) {
  switch (on_error_) {
    case OnError::kPass:
      if (have_input_) {
        log_line(why + "; the message passes unchanged");
        return write_or_fail({std::string_view(input_)});
      }
      log_line(why +
               "; nothing was written, since a message not read whole cannot "
               "be passed on: the mail system keeps it and tries again later "
               "(exit 75)");
      return EX_TEMPFAIL;
    case OnError::kTempfail:
      log_line(why + "; the mail system is asked to try again");
      return EX_TEMPFAIL;
    case OnError::kFail:
      break;
  }
  log_line(why + "; the message is left to the mail system");
  return EX_SOFTWARE;
}

bool FilterRun::hold_input(std::string *error) {
  if (!read_input(&input_, start_ + static_cast<gint64>(timeout_ * 1e6),
                  timeout_, error))
    return false;
  held_bytes = input_.data();
  held_size = input_.size();
  have_input_ = true;
  phase = kHolding;
  return true;
}

int FilterRun::pass_unfiltered(const std::string &why) {
  std::string error;
  return fail_open(hold_input(&error) ? why : error);
}

int FilterRun::run() {
  std::string error;
  if (!hold_input(&error)) return fail_open(error);
  // The timer went off as the last bytes came: what it would have done now
  // falls to the main flow.
  if (deadline_passed) return fail_open("no time was left to classify");

  if (int status; !server_.empty() && filtered_by_service(&status))
    return status;
  const std::string &data_dir = inv_.global().data_dir;
  double left = seconds_left();
  // Give up on the lock early enough to report why.
  double lock_wait = left - std::min(0.5, left / 4);
  lock_wait = std::max(0.0, std::min(lock_wait, inv_.lock_timeout(lock_wait)));
  FilterDecision decision = decide_filter(&inv_.store(), data_dir, lock_wait,
                                          input_, max_size_, chain_);
  (void)inv_.store().close();
  return finish(decision);
}

int FilterRun::finish(const FilterDecision &decision) {
  switch (decision.kind) {
    case FilterDecision::kFailed:
      return fail_open(decision.why);
    case FilterDecision::kUntouched:
      if (inv_.global().verbose) log_line(decision.why, true);
      break;
    case FilterDecision::kTagged: {
      VerdictReport report;
      report.verdict = verdict_name(decision.verdict);
      report.prob = decision.prob;
      report.method = chain_.method_name();
      report.message_id = message_id_of(split_from_line(input_).message);
      report.milliseconds =
          static_cast<double>(g_get_monotonic_time() - start_) / 1000;
      log_verdict(report, inv_.global().verbose);
      break;
    }
  }
  return write_or_fail(filter_output(input_, decision));
}

}  // namespace

int run_filter(Invocation &inv) {
  gchar *on_error_text = nullptr;
  gchar *log_text = nullptr;
  gchar *max_size_text = nullptr;
  gchar *server_text = nullptr;
  double timeout = kDefaultTimeout;
  ScoringOptions scoring_options;
  std::vector<GOptionEntry> entries = {
      {"on-error", 0, 0, G_OPTION_ARG_STRING, &on_error_text,
       "On an error before the output: pass the message unchanged and exit "
       "0 (pass, the default), write nothing and exit 75 (tempfail) or 70 "
       "(fail)",
       "pass|tempfail|fail"},
      {"timeout", 0, 0, G_OPTION_ARG_DOUBLE, &timeout,
       "Give up classifying after SECS seconds (default 8)", "SECS"},
      {"log", 0, 0, G_OPTION_ARG_STRING, &log_text,
       "Report problems to syslog (the default), stderr, or none", "TARGET"},
      {"max-size", 0, 0, G_OPTION_ARG_STRING, &max_size_text,
       "Pass larger messages unclassified (default 32M)", "BYTES"},
      {"server", 0, 0, G_OPTION_ARG_STRING, &server_text,
       "Have the service at unix:PATH (brenvok-mail serve) filter the "
       "message, and filter it here only when the service gives no answer",
       "unix:PATH"},
  };
  scoring_options.add_entries(&entries);
  entries.push_back(kOptionEnd);
  std::vector<std::string> operands;
  int status = inv.parse(entries.data(), &operands);
  Scoring scoring;
  std::string scoring_error;
  OnError on_error = OnError::kPass;
  LogTarget log_target = LogTarget::kSyslog;
  long long max_size = kDefaultMaxMessageSize;
  if (status == 0) {
    if (on_error_text != nullptr && !parse_on_error(on_error_text, &on_error))
      status = inv.usage_error("--on-error takes pass, tempfail or fail");
    else if (log_text != nullptr &&
             !log_target_from_name(log_text, &log_target))
      status = inv.usage_error("--log takes syslog, stderr or none");
    else if (max_size_text != nullptr &&
             !parse_byte_size(max_size_text, &max_size))
      status = inv.usage_error("--max-size takes a size such as 32M");
    else if (!(timeout > 0) || timeout > 86400)
      status = inv.usage_error("--timeout takes a number of seconds above 0");
    else if (!operands.empty() && !(operands.size() == 1 && operands[0] == "-"))
      status = inv.usage_error("reads standard input only, not '" +
                               operands[0] + "'");
    else if (!scoring_options.finish(&scoring, &scoring_error))
      status = inv.usage_error(scoring_error);
    else if (std::string why; server_text != nullptr &&
                              !service_address_valid(server_text, &why))
      status = inv.usage_error("--server: " + why);
  }
  std::string server = server_text != nullptr ? server_text : "";
  g_free(server_text);
  g_free(on_error_text);
  g_free(log_text);
  g_free(max_size_text);
  if (status == EX_CONFIG) {
    // A settings file that cannot be used (said on standard error) must not
    // cost the message: it passes unchanged, as on any other failure
    // before the output.
    log_start(LogTarget::kSyslog);
    install_emergency(kDefaultTimeout);
    FilterRun run(inv, OnError::kPass, kDefaultTimeout, kDefaultMaxMessageSize,
                  ScoringChain(Scoring{}));
    return run.pass_unfiltered("the settings files are wrong");
  }
  if (status != 0) return status;

  on_error_code = static_cast<int>(on_error);
  log_start(log_target);
  // The message would go to /dev/null, which main() put there, and the
  // mail system would take it as delivered.
  if (standard_fd_was_closed(STDOUT_FILENO)) {
    log_line(
        "standard output is closed, so the message cannot be written; it is "
        "left to the mail system (exit 74)");
    return EX_IOERR;
  }
  install_emergency(timeout);
  FilterRun run(inv, on_error, timeout, max_size, ScoringChain(scoring));
  if (!server.empty()) run.use_service(server, scoring_options.arguments());
  return run.run();
}
