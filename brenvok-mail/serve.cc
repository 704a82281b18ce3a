// serve: brenvok-mail as a service for mail servers. Worker processes, each
// with its own store, take the connections on a Unix socket (and
// optionally a loopback TCP port) and answer the requests of the thin
// client (filter --server, classify --server) in the protocol of
// service-protocol.h; a store on a server stays connected, and the
// probability memo warm, from one message to the next. The parent starts
// the workers again when one ends, and stops them on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/filtering.h"
#include "brenvok-mail/log.h"
#include "brenvok-mail/message-tokens.h"
#include "brenvok-mail/milter.h"
#include "brenvok-mail/scoring.h"
#include "brenvok-mail/service-protocol.h"
#include "brenvok-mail/verdict.h"
#include "store/learning.h"
#include "store/ledger.h"
#include "store/store.h"
#include "util/fd-io.h"

namespace {

// How often a worker holding a store in files looks for a writer waiting
// for it, and how long it holds it with no request (microseconds).
constexpr int kHoldCheckMs = 5;
// 200 * 1000 microseconds is 0.2 s, so with a look every 5 ms an idle store is let go after about
// 40 looks.
constexpr gint64 kIdleRelease = 200 * 1000;

// Filled in by run_serve before the first fork and not changed after it. Every worker process
// reads its own copy of it through a const reference.
struct ServeOptions {
  std::string data_dir;  // the store without --users
  bool users = false;
  std::string data_dir_template;
  std::vector<uid_t> trusted;  // may name any user
  // run_serve accepts 1 to 1024. Since a worker serves one connection at a time, this is also the
  // number of connections served at once.
  int workers = 4;
  // In seconds, above 0 and at most 3600. It covers receiving the request, the wait for the
  // store's lock, the work and the sending of the answer.
  double request_timeout = 5;
  // The upper bound for every request: parse_request gets it as its limit, and answer() lets a
  // request lower it but not raise it.
  long long max_size = kDefaultMaxMessageSize;
  // serve's own --method and parameters, under what a request names.
  std::vector<std::string> scoring;
};

// The one thing the handler touches, and so of the type that a handler may write. After the fork
// each process has its own copy, so the parent setting its flag does not stop a worker.
volatile sig_atomic_t stopping = 0;
void on_stop(int) { stopping = 1; }

// Called before the workers are forked, so that they inherit the handlers. SA_RESTART is left out
// on purpose of the loops: poll and waitpid then return with EINTR on a signal, and the loops
// around them look at stopping again.
void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  // A client that hangs up before its answer is sent would otherwise kill the worker with SIGPIPE;
  // ignored, the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
}

// A socket systemd passed (socket activation), or -1.
int inherited_socket() {
  const char *pid = getenv("LISTEN_PID");
  const char *fds = getenv("LISTEN_FDS");
  // LISTEN_PID must be this very process: the variables may have been inherited from a parent that
  // was the one activated, and descriptor 3 would then be something else.
  if (pid == nullptr || fds == nullptr || atol(pid) != getpid() ||
      atoi(fds) < 1)
    return -1;
  int fd = 3;  // SD_LISTEN_FDS_START
  // The descriptor arrives open across exec; the flag gives it the same close-on-exec state as the
  // sockets opened here with SOCK_CLOEXEC.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Returns the listening descriptor, which the caller then owns, or -1 with the reason in *why.
int listen_unix(const std::string &path, mode_t mode, std::string *why) {
  struct sockaddr_un addr = {};
  // A path of exactly sizeof(sun_path) bytes is refused too, which keeps room for the closing NUL.
  // That NUL comes from the zeroed addr, as the memcpy below copies the path's bytes alone.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    *why = "--socket needs a path shorter than " +
           std::to_string(sizeof(addr.sun_path)) + " bytes";
    return -1;
  }
  // A socket left by a service that ended goes; anything else stays.
  struct stat st;
  // lstat does not follow a symbolic link: a link to a socket is no socket here, so it stays and
  // bind fails on it. Without the unlink, bind would fail with EADDRINUSE after a service that
  // ended without tidying up.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size());
  // The order matters. bind creates the file with a mode cut by the umask, chmod sets the exact
  // one, and only listen lets clients connect, so nobody gets in under the earlier mode.
  if (fd < 0 ||
      bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
      chmod(path.c_str(), mode) != 0 || listen(fd, 128) != 0) {
    *why = path + ": " + strerror(errno);
    // Closed after *why is built, since close may change errno.
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int listen_loopback(int port, std::string *why) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted service bind the port while connections of the one before it are still in
  // TIME_WAIT.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 128) != 0) {
    *why = "127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Who is at the other end of a connection: its user id on a Unix socket;
// over TCP nobody is known.
struct Peer {
  // To be looked at before uid: the default uid 0 is also root's, and means nothing while known is
  // false.
  bool known = false;
  uid_t uid = 0;
};

// Any failure here yields a Peer that is not known, which the callers treat as having no rights of
// its own.
Peer peer_of(int fd) {
  Peer peer;
  // SO_PEERCRED answers on a TCP socket too, with no one's ids in it.
  struct sockaddr_storage own = {};
  socklen_t own_len = sizeof(own);
  // The family of our own end tells the kind of connection. Without this test a TCP client would
  // get whatever ids SO_PEERCRED reports there.
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&own), &own_len) !=
          0 ||
      own.ss_family != AF_UNIX)
    return peer;
  struct ucred cred = {};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
      len == sizeof(cred)) {
    peer.known = true;
    peer.uid = cred.uid;
  }
  return peer;
}

// Empty when the uid has no passwd entry. data_dir_for relies on that: an empty name matches no
// user a request can name.
std::string name_of_uid(uid_t uid) {
  struct passwd *pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : "";
}

// Also builds the answer to PING, with status 0 and the words OK.
ServiceAnswer refusal(int status, const std::string &why) {
  ServiceAnswer a;
  a.status = status;
  a.words = why;
  return a;
}

// One per worker process. It serves a connection from accept to close before it takes the next,
// and keeps store_ between them, so that requests for the same directory find it open.
class Worker {
 public:
  Worker(const ServeOptions &options, std::vector<int> listeners)
      : options_(options), listeners_(std::move(listeners)) {}

  void run() {
    std::vector<struct pollfd> polls;
    for (int fd : listeners_) polls.push_back({fd, POLLIN, 0});
    while (!stopping) {
      // A store in files stays open between requests, the probability
      // memo with it, until a writer waits for it or no request came for
      // a while: looked at every few milliseconds meanwhile.
      bool holding = store_.is_open() && !store_engine_shared();
      // With no store in files to hold, the wait is up to a second. A stop signal ends the wait
      // early; one that comes just between the test of stopping and poll is seen when the wait
      // runs out.
      int n = poll(polls.data(), polls.size(), holding ? kHoldCheckMs : 1000);
      // Done on every wake and before any connection is accepted, so a waiting writer gets its
      // turn even when requests keep coming.
      if (holding && (store_.writer_waiting() ||
                      g_get_monotonic_time() - last_request_ > kIdleRelease))
        (void)store_.close();
      // Covers the timeout and a poll cut short by a signal. In neither case is there a connection
      // to accept, and the loop goes back to test stopping.
      if (n <= 0) continue;
      for (const struct pollfd &p : polls) {
        // One connection is taken from each ready listener per round, so a busy Unix socket does
        // not keep the TCP port waiting, nor the other way round.
        if ((p.revents & POLLIN) == 0) continue;
        // All idle workers wake for one connection and only one gets it. The accepted socket does
        // not take over O_NONBLOCK from the listener, so it is asked for here; the waits with a
        // deadline in serve_connection need it.
        int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;  // another worker took it
        serve_connection(fd);
        // The one place where the connection is closed; serve_connection returns from several
        // points and leaves it open.
        close(fd);
      }
    }
    (void)store_.close();
  }

 private:
  void serve_connection(int fd);
  ServiceAnswer answer(const ServiceRequest &request, const Peer &peer,
                       gint64 deadline);
  // A LEARN request: one message into the store of dir.
  ServiceAnswer learn(const ServiceRequest &request, const Peer &peer,
                      const std::string &dir, gint64 deadline);
  // The data directory the request is for, or a refusal in *refused.
  bool data_dir_for(const ServiceRequest &request, const Peer &peer,
                    std::string *dir, std::string *user,
                    ServiceAnswer *refused);

  // A reference, so the options must outlive the worker. start_worker keeps to this, as its child
  // does not return.
  const ServeOptions &options_;
  std::vector<int> listeners_;
  Store store_;
  // Set before the store is opened, so it counts only together with store_.is_open().
  std::string open_dir_;  // where store_ is open, if it is
  // Monotonic time in microseconds, set by FILTER and CLASSIFY requests as they turn to the store;
  // run() measures idleness from it.
  gint64 last_request_ = 0;
};

// Whole milliseconds, rounded down: 1500 microseconds left give 1, and a deadline that has passed
// gives 0 rather than a negative number.
int ms_left(gint64 deadline) {
  gint64 left = (deadline - g_get_monotonic_time()) / 1000;
  return left > 0 ? static_cast<int>(std::min<gint64>(left, INT_MAX)) : 0;
}

// Takes one request per connection. Received bytes gather in one buffer, which is parsed anew
// after each read until the request is whole or bad; then one answer goes out under the same
// deadline.
void Worker::serve_connection(int fd) {
  // A slow client holds the worker no longer than the request's deadline.
  const gint64 deadline =
      g_get_monotonic_time() +
      static_cast<gint64>(options_.request_timeout * G_USEC_PER_SEC);
  Peer peer = peer_of(fd);
  std::string in;
  ServiceRequest request;
  ServiceAnswer answer_out;
  char buf[65536];
  for (;;) {
    std::string why;
    // Parsing comes before waiting, so a request whose last bytes have arrived is answered at once
    // instead of waiting for more input that may not come.
    ServiceParse p = parse_request(in, options_.max_size, &request, &why);
    if (p == ServiceParse::kDone) {
      answer_out = answer(request, peer, deadline);
      break;
    }
    // The client gets the reason back as a usage error, and the log gets it too, as the two ends
    // may speak different versions of the protocol.
    if (p == ServiceParse::kBad) {
      log_line("a request refused: " + why +
               " (is the client brenvok-mail of this version?)");
      answer_out = refusal(EX_USAGE, why);
      break;
    }
    if (!service_wait(fd, POLLIN, deadline)) {
      char seconds[G_ASCII_DTOSTR_BUF_SIZE];
      g_ascii_formatd(seconds, sizeof(seconds), "%g", options_.request_timeout);
      log_line(std::string("a client sent no whole request within ") + seconds +
               " s; dropped (a client that sends this slowly needs a larger "
               "--request-timeout)");
      return;
    }
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // The client closed its end before the request was whole: there is nothing to answer.
    if (n == 0) return;
    if (n < 0) {
      // Not failures: the loop parses the same bytes again, with the same result, and waits once
      // more under the unchanged deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  (void)service_send(fd, encode_answer(answer_out), deadline);
}

// Decides on whose behalf the request runs. A trusted uid may name any valid user, others only the
// name of their own uid. With --users a TCP client is refused either way: without a name as
// nameless, with one because it has no name of its own.
bool Worker::data_dir_for(const ServiceRequest &request, const Peer &peer,
                          std::string *dir, std::string *user,
                          ServiceAnswer *refused) {
  // One store for all: a user named in the request plays no part, and *user stays as the caller
  // passed it.
  if (!options_.users) {
    *dir = options_.data_dir;
    return true;
  }
  bool trusted = false;
  for (uid_t t : options_.trusted)
    if (peer.known && peer.uid == t) trusted = true;
  // For example, a client whose uid belongs to user a gets a's directory by naming a or nobody;
  // naming b is refused unless its uid is in the trusted list.
  std::string own = peer.known ? name_of_uid(peer.uid) : "";
  *user = request.user.empty() ? own : request.user;
  std::string why;
  // The name is checked before it is put into the directory template, since it becomes part of a
  // path. This holds for trusted clients as well.
  if (user->empty()) {
    *refused = refusal(EX_NOPERM, "the request names no user");
  } else if (!service_user_name_valid(*user, &why)) {
    *refused = refusal(EX_NOPERM, "user refused: " + why);
  } else if (!trusted && *user != own) {
    *refused = refusal(EX_NOPERM,
                       peer.known ? "uid " + std::to_string(peer.uid) +
                                        " may not name user " + *user
                                  : "a client over TCP may not name a user");
  } else {
    *dir = service_user_data_dir(options_.data_dir_template, *user);
    return true;
  }
  // Shared by the three refusals above; the branches that find a directory have returned before
  // it.
  log_line(refused->words +
           (peer.known ? " (from uid " + std::to_string(peer.uid) + ")"
                       : std::string()) +
           "; a client names only itself unless --trust-uid names its uid");
  return false;
}

// Sorts the request by its command, finds its directory, and for FILTER and CLASSIFY scores the
// body with the store kept in store_. Failures of the store become EX_TEMPFAIL, which tells a mail
// server to try again later.
ServiceAnswer Worker::answer(const ServiceRequest &request, const Peer &peer,
                             gint64 deadline) {
  const gint64 started = g_get_monotonic_time();
  // Answered before any user or store is looked at, so it shows that a worker responds and nothing
  // about the store.
  if (request.command == "PING") return refusal(0, "OK");
  bool filtering = request.command == "FILTER";
  bool learning = request.command == "LEARN";
  if (!filtering && !learning && request.command != "CLASSIFY")
    return refusal(EX_USAGE, "unknown request " + request.command);
  std::string dir, user;
  ServiceAnswer refused;
  if (!data_dir_for(request, peer, &dir, &user, &refused)) return refused;
  // Branches off before the scoring options are read, because the options of LEARN are another
  // set, which learn() parses itself.
  if (learning) return learn(request, peer, dir, deadline);
  Scoring scoring;
  // Under what the request names: the service's own options, or the
  // program's built-in defaults when it asks for them.
  long long max_size =
      request.builtin_defaults ? kDefaultMaxMessageSize : options_.max_size;
  std::string why;
  std::vector<std::string> arguments;
  if (!request.builtin_defaults) arguments = options_.scoring;
  arguments.insert(arguments.end(), request.options.begin(),
                   request.options.end());
  if (!scoring_from_arguments(arguments, &scoring, &max_size, &why))
    return refusal(EX_USAGE, why);
  // A request can lower the limit but not raise it: with 32M for the service, a request for 1M
  // gets 1M and one for 64M gets 32M.
  max_size = std::min(max_size, options_.max_size);
  ScoringChain chain(scoring);

  // One store at a time, let go when a writer waits for it.
  last_request_ = g_get_monotonic_time();
  // A store open on another directory must go first, or the message would be scored against
  // another user's data. With the same directory and no writer waiting it stays open, and its memo
  // warm.
  if (store_.is_open() && (open_dir_ != dir || store_.writer_waiting()))
    (void)store_.close();
  open_dir_ = dir;
  // Three quarters of the time left may go to waiting for the lock: with 4 s left that is 3 s, and
  // 1 s remains for scoring and sending.
  double lock_wait =
      std::max(0.0, static_cast<double>(ms_left(deadline)) / 1000 * 0.75);
  ServiceAnswer a;
  VerdictReport report;
  report.method = chain.method_name();
  report.user = user;
  if (filtering) {
    FilterDecision d =
        decide_filter(&store_, dir, lock_wait, request.body, max_size, chain);
    if (d.kind == FilterDecision::kFailed) {
      log_line(d.why + " (for the service's client)");
      a = refusal(EX_TEMPFAIL, d.why);
    } else {
      // The pieces are copied into the answer's body, so the answer does not depend on the
      // request's buffer.
      for (std::string_view piece : filter_output(request.body, d))
        a.body.append(piece);
      a.words = "OK";
      // Only a tagged message has a verdict and a probability. Any other decision that did not
      // fail sends its output with an empty verdict, and so writes no verdict line to the log
      // below.
      if (d.kind == FilterDecision::kTagged) {
        a.verdict = verdict_name(d.verdict);
        a.prob = format_prob_full(d.prob);
        // Points into a.verdict, which therefore must not change between here and log_verdict.
        report.verdict = a.verdict.c_str();
        report.prob = d.prob;
        // The body may begin with an mbox From line, which is no header; it is split off before
        // the Message-ID is looked for.
        report.message_id =
            message_id_of(split_from_line(request.body).message);
      }
    }
  } else if (StoreFailure opened =
                 store_.open(dir, StoreAccess::kRead, lock_wait);
             !opened.ok()) {
    log_line(opened.message + " (for the service's client)");
    a = refusal(EX_TEMPFAIL, opened.message);
  } else {
    XFilterResultPtr result = run_chain_on(chain, request.body);
    Verdict verdict =
        verdict_of_status(xfilter_result_get_status(result.get()));
    double prob = xfilter_result_get_probability(result.get());
    a.words = "OK";
    a.verdict = verdict_name(verdict);
    // An error verdict has no meaningful probability, so the client gets the field empty.
    if (verdict != Verdict::kError) a.prob = format_prob_full(prob);
    report.verdict = a.verdict.c_str();
    report.prob = prob;
    report.message_id = message_id_of(request.body);
  }
  if (!a.verdict.empty()) {
    // Includes the wait for the lock, but not the time the client took to send its request, as
    // started is taken after that.
    report.milliseconds =
        static_cast<double>(g_get_monotonic_time() - started) / 1000;
    log_verdict(report, true);
  }
  return a;
}

// Checks the right to learn, the options and the message, in that order, before it touches the
// store, so a request that is refused for any of them takes no write lock. With --users,
// data_dir_for has settled the rights already.
ServiceAnswer Worker::learn(const ServiceRequest &request, const Peer &peer,
                            const std::string &dir, gint64 deadline) {
  // Learning changes the store: without --users only the service's own
  // user and the trusted ones may.
  if (!options_.users) {
    // A client over TCP is not known and so fails here whatever the trusted list says.
    bool allowed = peer.known && peer.uid == getuid();
    for (uid_t t : options_.trusted)
      if (peer.known && peer.uid == t) allowed = true;
    if (!allowed) {
      std::string why = peer.known
                            ? "uid " + std::to_string(peer.uid) +
                                  " may not learn into the service's store"
                            : "a client over TCP may not learn";
      log_line(why +
               "; --trust-uid names the uids that may, and with --users "
               "each user learns into their own store");
      return refusal(EX_NOPERM, why);
    }
  }
  LedgerRequest ledger_request;
  int classes = 0;
  for (const std::string &o : request.options) {
    if (o == "--junk" || o == "--clean") {
      ledger_request.junk = o == "--junk";
      // Counts mentions, not kinds: --junk with --clean makes 2, and so does --junk given twice;
      // both are refused below.
      classes++;
    } else if (o == "--unlearn") {
      ledger_request.kind = LedgerRequest::kUnlearn;
    } else if (o == "--forget") {
      ledger_request.kind = LedgerRequest::kForget;
    } else if (o == "--force") {
      ledger_request.force = true;
    } else {
      return refusal(EX_USAGE, "learn takes no option '" + o + "'");
    }
  }
  // A class is needed exactly when the request is not --forget. Learning with no class gives false
  // != true and is refused, --forget with --junk gives true != false and is refused, --forget
  // alone gives true != true and passes. --unlearn needs its class like learning does.
  if ((ledger_request.kind == LedgerRequest::kForget) != (classes == 0) ||
      classes > 1)
    return refusal(EX_USAGE, "learn takes --junk or --clean (or --forget)");
  ledger_request.today = ledger_today();
  std::string why;
  // An empty body is not handed to the tokenizer; the null pointer leads to the same refusal as a
  // failed parse, with words of its own.
  XMessageDataPtr tokens =
      request.body.empty() ? nullptr : message_tokens(request.body, &why);
  if (tokens == nullptr)
    return refusal(EX_DATAERR,
                   request.body.empty() ? "empty message, not learned" : why);
  // The store is opened for writing for this message alone.
  (void)store_.close();
  double lock_wait =
      std::max(0.0, static_cast<double>(ms_left(deadline)) / 1000 * 0.75);
  LedgerOutcome outcome;
  {
    // The learner opens the store through the first callback and hands back the outcome through
    // the second. Both capture locals by reference, so outcome, dir and lock_wait must live longer
    // than the learner; the block ends it before the outcome is used.
    StoreLearner learner(
        &store_,
        [&] { return store_.open(dir, StoreAccess::kWrite, lock_wait); },
        [&outcome](size_t, const LedgerOutcome &o) { outcome = o; });
    learner.add(std::move(tokens), ledger_request, request.body);
    learner.commit();
    // Looked at after commit, so OK is answered only once the commit has gone through without a
    // failure.
    if (!learner.failure().ok()) {
      log_line(learner.failure().message + " (for the service's client)");
      return refusal(exit_status_of(learner.failure()),
                     learner.failure().message);
    }
  }
  ServiceAnswer a;
  a.words = "OK";
  a.outcome = ledger_action_name(outcome.action);
  // Sent only when the ledger already had an entry for the message, so that the client can tell a
  // first learning from a change.
  if (outcome.had_entry) a.previous = ledger_encode(outcome.previous);
  return a;
}

// Appends as it goes: on false, *uids may hold the entries before the bad one, and the caller must
// drop the whole list.
bool parse_uids(const char *text, std::vector<uid_t> *uids) {
  gchar **parts = g_strsplit(text, ",", -1);
  bool ok = parts[0] != nullptr;
  for (gchar **p = parts; *p != nullptr && ok; p++) {
    char *end = nullptr;
    long long v = g_ascii_strtoll(*p, &end, 10);
    // Whatever is no plain number from 0 to INT_MAX is tried as a name. So "0,daemon" gives 0 and
    // daemon's uid, while the empty piece in "1,,2" finds no user and fails the list.
    if (end == *p || *end != '\0' || v < 0 || v > INT_MAX) {
      struct passwd *pw = getpwnam(*p);  // a user's name will do too
      if (pw == nullptr)
        ok = false;
      else
        uids->push_back(pw->pw_uid);
    } else {
      uids->push_back(static_cast<uid_t>(v));
    }
  }
  g_strfreev(parts);
  return ok;
}

// Returns in the parent alone. The child runs the worker's loop until it is stopped, then ends
// here.
pid_t start_worker(const ServeOptions &options,
                   const std::vector<int> &listeners) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  Worker worker(options, listeners);
  worker.run();
  // Not exit or return: the child would otherwise run the parent's exit handlers and flush its
  // copies of stdio buffers, or go on into the parent's loop.
  _exit(0);
}

}  // namespace

// Runs in fixed stages: parse and check the options, copy them out of GLib's strings, then either
// hand over to the milter or open the listeners, fork the workers and watch over them until a stop
// signal.
int run_serve(Invocation &inv) {
  gchar *socket_path = nullptr;
  gchar *data_dir_template = nullptr;
  gchar *trusted = nullptr;
  gchar *log_text = nullptr;
  gchar *max_size_text = nullptr;
  gchar *milter_socket = nullptr;
  gchar *reject = nullptr;
  gchar *reject_text = nullptr;
  gchar *on_error = nullptr;
  gint tcp_port = 0;
  gboolean users = FALSE;
  ServeOptions options;
  std::vector<GOptionEntry> entries = {
      {"socket", 0, 0, G_OPTION_ARG_FILENAME, &socket_path,
       "Listen on the Unix socket PATH", "PATH"},
      {"tcp", 0, 0, G_OPTION_ARG_INT, &tcp_port, "Listen on 127.0.0.1:PORT too",
       "PORT"},
      {"users", 0, 0, G_OPTION_ARG_NONE, &users,
       "Keep a store per user: requests name the user (or are the client's "
       "own), each with the data directory of --data-dir-template",
       nullptr},
      {"data-dir-template", 0, 0, G_OPTION_ARG_STRING, &data_dir_template,
       "A user's data directory, %u standing for the user name "
       "(with --users)",
       "TEMPLATE"},
      {"trust-uid", 0, 0, G_OPTION_ARG_STRING, &trusted,
       "Clients of these user ids (or names) may name any user (with "
       "--users); others only themselves",
       "UID[,UID...]"},
      {"workers", 0, 0, G_OPTION_ARG_INT, &options.workers,
       "Serve this many connections at once (default 4)", "N"},
      {"request-timeout", 0, 0, G_OPTION_ARG_DOUBLE, &options.request_timeout,
       "Give a request at most SECS seconds, sending included (default 5)",
       "SECS"},
      {"max-size", 0, 0, G_OPTION_ARG_STRING, &max_size_text,
       "Take messages of at most BYTES bytes (default 32M; K, M, G taken)",
       "BYTES"},
      {"log", 0, 0, G_OPTION_ARG_STRING, &log_text,
       "Report to syslog (the default), stderr, or none", "TARGET"},
      {"milter", 0, 0, G_OPTION_ARG_STRING, &milter_socket,
       "Be a milter listening at unix:PATH or inet:PORT@127.0.0.1 (for "
       "Postfix's smtpd_milters) instead",
       "SOCKET"},
      {"reject", 0, 0, G_OPTION_ARG_STRING, &reject,
       "As a milter: refuse junk (junk) with 550 5.7.1 instead of tagging it",
       "junk"},
      {"reject-text", 0, 0, G_OPTION_ARG_STRING, &reject_text,
       "As a milter: the text of that refusal", "TEXT"},
      {"on-error", 0, 0, G_OPTION_ARG_STRING, &on_error,
       "As a milter, on an internal error: accept the message untouched "
       "(accept, the default), ask to try again (tempfail) or refuse it "
       "(reject)",
       "accept|tempfail|reject"},
  };
  // How the milter scores, and a request that names no method.
  ScoringOptions scoring_options;
  scoring_options.add_entries(&entries);
  // The end marker must come after the scoring entries, as GLib reads the table up to it.
  entries.push_back(kOptionEnd);
  std::vector<std::string> operands;
  int status = inv.parse(entries.data(), &operands);
  std::string scoring_error;
  LogTarget log_target = LogTarget::kSyslog;
  if (status == 0) {
    // The first failing test decides the message. The timeout is tested as !(x > 0) rather than x
    // <= 0, which refuses NaN too. A port of 0 passes, and means that no TCP port was asked for.
    if (!operands.empty())
      status = inv.usage_error("takes no operands: '" + operands[0] + "'");
    else if (log_text != nullptr &&
             !log_target_from_name(log_text, &log_target))
      status = inv.usage_error("--log takes syslog, stderr or none");
    else if (options.workers < 1 || options.workers > 1024)
      status = inv.usage_error("--workers takes 1 to 1024");
    else if (!(options.request_timeout > 0) || options.request_timeout > 3600)
      status = inv.usage_error("--request-timeout takes seconds above 0");
    else if (tcp_port < 0 || tcp_port > 65535)
      status = inv.usage_error("--tcp takes a port from 1 to 65535");
    else if (users && (data_dir_template == nullptr ||
                       strstr(data_dir_template, "%u") == nullptr ||
                       data_dir_template[0] != '/'))
      status = inv.usage_error(
          "--users needs --data-dir-template, an absolute path with %u");
    else if (trusted != nullptr && !parse_uids(trusted, &options.trusted))
      status = inv.usage_error("--trust-uid takes user ids or names");
    else if (max_size_text != nullptr &&
             !parse_byte_size(max_size_text, &options.max_size))
      status = inv.usage_error("--max-size takes a size such as 32M");
  }
  MilterOptions milter;
  if (status == 0 && !scoring_options.finish(&milter.scoring, &scoring_error))
    status = inv.usage_error(scoring_error);
  // Kept as argument strings rather than as a finished Scoring, because answer() joins them with
  // each request's own options and parses the whole.
  options.scoring = scoring_options.arguments();
  if (status == 0 && milter_socket != nullptr) {
    milter.socket = milter_socket;
    if (reject != nullptr && strcmp(reject, "junk") != 0)
      status = inv.usage_error("--reject takes junk");
    milter.reject_junk = reject != nullptr;
    if (reject_text != nullptr) milter.reject_text = reject_text;
    if (on_error == nullptr || strcmp(on_error, "accept") == 0)
      milter.on_error = MilterOptions::OnError::kAccept;
    else if (strcmp(on_error, "tempfail") == 0)
      milter.on_error = MilterOptions::OnError::kTempfail;
    else if (strcmp(on_error, "reject") == 0)
      milter.on_error = MilterOptions::OnError::kReject;
    else
      status = inv.usage_error("--on-error takes accept, tempfail or reject");
  } else if (status == 0 && (reject != nullptr || reject_text != nullptr ||
                             on_error != nullptr)) {
    // Refused rather than ignored, so that nobody believes junk is being rejected while the plain
    // service runs.
    status = inv.usage_error(
        "--reject, --reject-text and --on-error are "
        "for --milter");
  }
  g_free(milter_socket);
  g_free(reject);
  g_free(reject_text);
  g_free(on_error);
  std::string socket_name = socket_path != nullptr ? socket_path : "";
  if (data_dir_template != nullptr)
    options.data_dir_template = data_dir_template;
  options.users = users;
  options.data_dir = inv.global().data_dir;
  g_free(socket_path);
  g_free(data_dir_template);
  g_free(trusted);
  g_free(log_text);
  g_free(max_size_text);
  // Returns only after the strings are freed, so a usage error takes the same way out as success.
  if (status != 0) return status;

  // The milter takes over from here: run_milter's result is the exit status, and none of the
  // sockets or workers below are set up.
  if (!milter.socket.empty()) {
    milter.data_dir = options.data_dir;
    milter.users = options.users;
    milter.data_dir_template = options.data_dir_template;
    milter.max_size = options.max_size;
    // The milter's own default goes in as the value to fall back on.
    milter.lock_wait = inv.lock_timeout(milter.lock_wait);
    milter.log_target = log_target;
    return run_milter(milter);
  }

  std::vector<int> listeners;
  std::string why;
  int inherited = inherited_socket();
  if (inherited >= 0) listeners.push_back(inherited);
  // A socket systemd passed stands for --socket, which names it in the
  // unit: it is not bound again.
  if (!socket_name.empty() && inherited < 0) {
    // A store per user is for every local user to reach.
    int fd = listen_unix(socket_name, users ? 0666 : 0660, &why);
    if (fd < 0) {
      fprintf(stderr, "brenvok-mail serve: cannot listen: %s\n", why.c_str());
      return EX_OSERR;
    }
    listeners.push_back(fd);
  }
  // Comes on top of a Unix socket or an inherited one, not in place of it.
  if (tcp_port > 0) {
    int fd = listen_loopback(tcp_port, &why);
    if (fd < 0) {
      fprintf(stderr, "brenvok-mail serve: cannot listen: %s\n", why.c_str());
      return EX_OSERR;
    }
    listeners.push_back(fd);
  }
  if (listeners.empty())
    return inv.usage_error("needs --socket=PATH (or a socket from systemd)");
  // Every worker polls the same listeners, and one that loses the race for a connection would hang
  // in a blocking accept. The flag belongs to the open socket, so setting it once before the forks
  // serves all workers.
  for (int fd : listeners) fcntl(fd, F_SETFL, O_NONBLOCK);

  // Must come before the forks: a worker started without the handlers would be killed by SIGTERM
  // in the middle of a request.
  catch_stop_signals();
  log_start(log_target);
  log_line("serving " + std::to_string(options.workers) +
               " connections at "
               "once" +
               (socket_name.empty() ? "" : " on " + socket_name),
           true);
  std::vector<pid_t> workers;
  for (int i = 0; i < options.workers; i++)
    workers.push_back(start_worker(options, listeners));
  while (!stopping) {
    int wstatus;
    pid_t ended = waitpid(-1, &wstatus, 0);
    // On EINTR the loop tests stopping again, and wstatus is not read, as waitpid did not set it.
    if (ended < 0) continue;  // a signal
    // The new pid takes the place of the old one, so the list keeps its length and holds the
    // workers to be stopped at the end.
    for (pid_t &w : workers)
      if (w == ended && !stopping) {
        log_line(std::string("a worker ended (") +
                 (WIFSIGNALED(wstatus)
                      ? std::string("signal ") + strsignal(WTERMSIG(wstatus))
                      : "status " + std::to_string(WEXITSTATUS(wstatus))) +
                 "); starting another. If it happens again, run the service "
                 "in the foreground with --log=stderr to see why");
        // A worker that dies as soon as it starts is thus started at most about ten times a
        // second, instead of filling the log and the processor.
        g_usleep(100 * 1000);
        w = start_worker(options, listeners);
      }
  }
  // All are signalled before the first is waited for, so they wind down side by side. A worker in
  // the middle of a connection finishes it first, and the wait below lasts until then.
  for (pid_t w : workers) kill(w, SIGTERM);
  for (pid_t w : workers) waitpid(w, nullptr, 0);
  // Only a socket bound here is removed. One passed by systemd stays, since systemd goes on
  // listening on it.
  if (!socket_name.empty() && inherited < 0) unlink(socket_name.c_str());
  log_line("stopped", true);
  return 0;
}
