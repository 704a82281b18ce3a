/*
 * Keeps the token stores, the ledger and the logistic model of one namespace on a Redis server and
 * offers them as a key-value engine. Registering fills the process-wide Server with settings and
 * key names and installs the engine tables; opening a store then looks at the namespace through a
 * step. Single commands go straight to send(), steps go through run() to send(), and send()
 * connects when there is no usable connection. Answers refresh the revision and counters cached in
 * Server, which later calls read without a request. Model changes are staged in process-wide
 * objects and travel with the next batch or replacement. Without hiredis the same functions exist
 * but report failure.
 */
#include "kvs/kvs-redis.h"

#include <glib.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kvs/kvs.h"

namespace {
// Goes up by one for a connection attempt, an AUTH and a send(), whether or not they succeed; a
// whole pipeline in stage() adds one as well, since it costs one wait.
long requests_sent = 0;
}  // namespace

long xfilter_kvs_redis_requests(void) { return requests_sent; }

std::string xfilter_kvs_redis_where(const XFilterKVSRedisSettings &settings) {
  return "redis " + settings.server + " namespace " + settings.ns;
}

bool xfilter_kvs_redis_namespace_valid(const std::string &ns) {
  if (ns.empty() || ns.size() > 128) return false;
  // The name goes between braces in the key names, with colons around it, so these three
  // characters would blur where it ends. Control characters, blanks and bytes from 0x80 up are
  // refused too: where char is signed such bytes are negative and fail the first test, elsewhere
  // they fail the second.
  for (char c : ns)
    if (c <= ' ' || c >= 0x7f || c == '{' || c == '}' || c == ':') return false;
  return true;
}

namespace {

// A server name split into a socket path, or a host and port.
struct Address {
  // A non-empty path is what makes connect_server() choose a socket over host and port.
  std::string path;  // for unix:
  std::string host;
  int port = 0;
};

// Checks the syntax alone and contacts nobody. *why is written only when the result is false, and
// host and port only when it is true.
bool parse_server(const std::string &server, Address *a, std::string *why) {
  if (server.rfind("unix:", 0) == 0) {
    a->path = server.substr(5);
    if (a->path.empty() || a->path[0] != '/') {
      *why = "a socket must be named by its absolute path (unix:/path)";
      return false;
    }
    return true;
  }
  // The last colon separates the port, so an IPv6 host may contain colons itself: "[::1]:6379"
  // splits into "[::1]" and "6379", and the brackets are then taken off to leave "::1".
  size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == server.size()) {
    *why = "expected unix:/path/to/socket or host:port";
    return false;
  }
  std::string host = server.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = server.substr(colon + 1);
  char *end = nullptr;
  errno = 0;
  long p = strtol(port.c_str(), &end, 10);
  // strtol would skip leading blanks and accept a sign, hence the test of the first character: "
  // 80" and "+80" are refused. "80x" is refused because the conversion stops at the x. port[0]
  // exists, since a colon at the very end was turned away above.
  if (errno != 0 || *end != '\0' || p < 1 || p > 65535 ||
      !g_ascii_isdigit(port[0])) {
    *why = "the port must be a number from 1 to 65535";
    return false;
  }
  a->host = host;
  a->port = static_cast<int>(p);
  return true;
}

}  // namespace

bool xfilter_kvs_redis_server_valid(const std::string &server,
                                    std::string *why) {
  Address a;
  return parse_server(server, &a, why);
}

#ifndef BRENVOK_HAVE_HIREDIS

// Built without hiredis, the program still links against the same names: integer results are -1,
// boolean ones false, staging does nothing, and output parameters are left as they were.
bool xfilter_kvs_redis_available(void) { return false; }

int xfilter_kvs_redis_register(const XFilterKVSRedisSettings &) { return -1; }

int xfilter_kvs_redis_model_cells(const std::vector<uint32_t> &, size_t, size_t,
                                  long long *, std::string *, std::string *,
                                  long long *) {
  return -1;
}
int xfilter_kvs_redis_model_read(std::string *, long long *) { return -1; }
void xfilter_kvs_redis_model_stage(
    std::vector<std::pair<uint64_t, std::string> >, uint64_t, long long) {}
bool xfilter_kvs_redis_model_written(void) { return false; }
void xfilter_kvs_redis_model_unstage(void) {}
int xfilter_kvs_redis_model_commit(void) { return -1; }
bool xfilter_kvs_redis_model_lease(double, long) { return false; }
void xfilter_kvs_redis_model_release(void) {}
int xfilter_kvs_redis_model_replace(std::string_view) { return -1; }
void xfilter_kvs_redis_model_stage_replace(std::string) {}
int xfilter_kvs_redis_model_revision(long long *) { return -1; }

#else

#include <hiredis/hiredis.h>

#include "kvs/data-dir.h"
#include "kvs/kvs-redis-scripts.h"

bool xfilter_kvs_redis_available(void) { return true; }

namespace {

// The stores of a namespace, by their place in a step's KEYS.
enum Which { kMeta = 0, kJunk = 1, kClean = 2, kSeen = 3 };

// Freeing a reply frees its nested elements too, so a pointer into an answer, such as
// r->element[1]->str, is good only as long as its ReplyPtr lives. Code that needs the bytes longer
// copies them.
struct ReplyFree {
  void operator()(redisReply *r) const {
    if (r != nullptr) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

struct Script {
  const char *source;
  std::string sha;  // computed at first use
};

// The one server connection of the process, shared by all open stores.
struct Server {
  XFilterKVSRedisSettings settings;
  redisContext *ctx = nullptr;
  int users = 0;             // open stores
  bool known = false;        // the store was found (or made) since connecting
  std::string keys[4];       // meta, junk, clean, seen
  std::string where;         // for reports
  std::string error;         // words for the last failure
  bool unreachable = false;  // it was the connection's
  // Indexed by which - kJunk. Replaced by take_meta(), a batch and a replacement of the contents,
  // so that redis_counters() can answer without asking the server.
  XFilterKVSCounters counters[2];  // junk, clean, as last answered
  long long revision = -1;
  std::string model_key;  // the logistic model
  std::string lease_key;  // and its lease
  std::string lease;      // the token of the lease held, or empty
};

// The model's change the next learning batch's step carries.
struct ModelChange {
  bool staged = false;
  bool written = false;  // by the last step that took one
  std::vector<std::pair<uint64_t, std::string> > writes;
  uint64_t size = 0;
  long long revision = 0;
};

// Holds at most one change: staging another replaces it. A batch and
// xfilter_kvs_redis_model_commit() both clear the staged mark before they send, so a failed step
// does not leave it for the next one.
ModelChange &model_change() {
  static ModelChange c;
  return c;
}

// The model the next step that replaces the contents puts in place.
struct ModelReplacement {
  bool staged = false;
  std::string bytes;  // empty: none
};

ModelReplacement &model_replacement() {
  static ModelReplacement r;
  return r;
}

// One object for the whole process, made at the first call and never moved. References to it, and
// pointers to its key strings handed to run(), therefore stay good between calls.
Server &server() {
  static Server s;
  return s;
}

std::string sha1_of(const char *text) {
  // The length -1 tells GLib to read up to the terminating NUL. The result is a newly allocated
  // string of 40 hex digits, the form EVALSHA takes, and must be freed here.
  char *hex = g_compute_checksum_for_string(G_CHECKSUM_SHA1, text, -1);
  std::string out = hex;
  g_free(hex);
  return out;
}

// The steps, each sent by its SHA-1 once the server knows it.
Script init_step{kRedisInitScript, ""};
Script read_step{kRedisReadScript, ""};
Script apply_step{kRedisApplyScript, ""};
Script put_step{kRedisPutScript, ""};
Script swap_step{kRedisSwapScript, ""};
Script model_write_step{kRedisModelWriteScript, ""};
Script model_replace_step{kRedisModelReplaceScript, ""};
Script model_read_step{kRedisModelReadScript, ""};
Script model_cells_step{kRedisModelCellsScript, ""};
Script release_step{kRedisReleaseScript, ""};

// Leaves the count of open stores alone: they remain usable, because the next send() connects
// again. Clearing known makes the next open look at the namespace anew, as the server behind a new
// connection may have lost or changed it.
void disconnect() {
  Server &s = server();
  if (s.ctx != nullptr) redisFree(s.ctx);
  s.ctx = nullptr;
  s.known = false;
}

// A failure of the server's answer (a refusal, an answer no step gives).
void fail_with(const std::string &why) {
  server().error = server().where + ": " + why;
  server().unreachable = false;
}

// A failure to reach the server: no connection, or no answer in time.
void fail_unreachable(const std::string &why) {
  // This order matters: fail_with() clears the unreachable flag, so setting it first would lose
  // it.
  fail_with(why);
  server().unreachable = true;
}

// The words for a connection that failed; a timeout says so.
std::string context_error(redisContext *ctx) {
  if (ctx == nullptr) return "out of memory";
  // Reads errno as the failed hiredis call left it, so this must run before another library call
  // can overwrite it.
  if (ctx->err == REDIS_ERR_IO &&
      (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT))
    return "no answer within " +
           std::to_string(static_cast<int>(server().settings.timeout)) + " s";
  if (ctx->err == REDIS_ERR_EOF) return "the server closed the connection";
  return ctx->errstr[0] != '\0' ? std::string(ctx->errstr) : "connection lost";
}

struct timeval timeout_value() {
  // A timeout that is zero or negative becomes 2 seconds. The fraction goes into microseconds: 2.5
  // gives 2 s and 500000 us, 0.25 gives 0 s and 250000 us.
  double t = server().settings.timeout > 0 ? server().settings.timeout : 2;
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(t);
  tv.tv_usec =
      static_cast<suseconds_t>((t - static_cast<double>(tv.tv_sec)) * 1e6);
  return tv;
}

// What an error answer means, in words that never repeat a password.
std::string answer_error(const redisReply *r) {
  std::string text(r->str, r->len);
  // A refusal written by one of the steps starts with this mark; its 8 characters are cut off and
  // the rest is shown as it is.
  if (text.rfind("BRENVOK ", 0) == 0) return text.substr(8);
  if (text.rfind("NOAUTH", 0) == 0)
    return "the server wants a password (password-file in store.conf)";
  // Servers word this refusal in more than one way, so both the error code and parts of the text
  // are looked for.
  if (text.rfind("WRONGPASS", 0) == 0 ||
      text.find("invalid password") != std::string::npos ||
      text.find("invalid username-password") != std::string::npos)
    return "the server refused the password";
  if (text.rfind("READONLY", 0) == 0)
    return "the server is a read-only replica: name the primary";
  return "the server answered: " + text.substr(0, 200);
}

// Makes sure of a usable, authenticated connection; called before anything is written to s.ctx. On
// false the error is set and no half-made connection is left in Server.
bool connect_server() {
  Server &s = server();
  // hiredis cannot go on with a context once its err is set, so such a one is thrown away below
  // and replaced.
  if (s.ctx != nullptr && s.ctx->err == 0) return true;
  disconnect();
  Address a;
  std::string why;
  if (!parse_server(s.settings.server, &a, &why)) {
    fail_with(why);
    return false;
  }
  struct timeval tv = timeout_value();
  redisContext *ctx = a.path.empty()
                          ? redisConnectWithTimeout(a.host.c_str(), a.port, tv)
                          : redisConnectUnixWithTimeout(a.path.c_str(), tv);
  requests_sent++;
  if (ctx == nullptr || ctx->err != 0) {
    // The words must be taken from the context before it is freed. ctx itself is null when hiredis
    // could not allocate it, which context_error() covers.
    fail_unreachable("cannot connect: " + context_error(ctx));
    if (ctx != nullptr) redisFree(ctx);
    return false;
  }
  // The timeout given above limits connecting; this one limits the reads and writes of later
  // commands. Without it a silent server could block the process.
  redisSetTimeout(ctx, tv);
  // Stored before AUTH is sent, so that disconnect() on the failure paths below finds the context
  // and frees it.
  s.ctx = ctx;
  if (!s.settings.password.empty()) {
    // Sent as an argument with its length rather than through a format string, so blanks, percent
    // signs and NULs in a password arrive unchanged.
    const char *argv[] = {"AUTH", s.settings.password.c_str()};
    size_t lens[] = {4, s.settings.password.size()};
    requests_sent++;
    ReplyPtr r(static_cast<redisReply *>(redisCommandArgv(ctx, 2, argv, lens)));
    if (r == nullptr) {
      fail_unreachable(context_error(ctx));
      disconnect();
      return false;
    }
    if (r->type == REDIS_REPLY_ERROR) {
      // The server did answer, so a refused password is reported without the unreachable flag,
      // unlike a lost connection just above.
      fail_with(answer_error(r.get()));
      disconnect();
      return false;
    }
  }
  return true;
}

// While it lives, a write to a connection the server has closed fails
// with EPIPE instead of ending the process with SIGPIPE (brenvok keeps the
// signal's default for its output); a SIGPIPE it caused is taken away.
class NoPipeSignal {
 public:
  NoPipeSignal() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Notes whether a SIGPIPE was waiting before this object blocked it. Such a signal belongs to
    // someone else and must still be delivered, so the destructor leaves it pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &saved_);
  }
  // A SIGPIPE raised by a write stays pending while blocked. It has to be consumed before the mask
  // is restored, or it would be delivered at that moment and end the process. The zero timeout
  // makes sigtimedwait take it without waiting.
  ~NoPipeSignal() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      struct timespec now = {0, 0};
      (void)sigtimedwait(&pipe, nullptr, &now);
    }
    // Puts back the mask as it was instead of unblocking the signal. These objects nest, as when
    // stage_bytes() calls send(), and the inner one must leave the signal blocked for the outer
    // one.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  NoPipeSignal(const NoPipeSignal &) = delete;
  NoPipeSignal &operator=(const NoPipeSignal &) = delete;

 private:
  sigset_t saved_;
  bool was_pending_ = false;
};

// Arguments of a command, binary-safe.
class Args {
 public:
  // Stores just the pointer and length. The bytes must outlive the sending of the command, so a
  // temporary string belongs in add_owned().
  void add(std::string_view a) {
    ptrs_.push_back(a.data());
    lens_.push_back(a.size());
  }
  // Keeps a copy of a made-up argument.
  void add_owned(std::string a) {
    owned_.push_back(std::move(a));
    // The copies stay where they are: owned_ never reallocates its nodes.
    add(owned_.back());
  }
  int count() const { return static_cast<int>(ptrs_.size()); }
  const char **argv() { return ptrs_.data(); }
  const size_t *lens() { return lens_.data(); }

 private:
  std::vector<const char *> ptrs_;
  std::vector<size_t> lens_;
  // A deque leaves its earlier elements in place on push_back. A growing vector would move its
  // strings, and short ones keep their bytes inside the string object, so the pointers in ptrs_
  // would dangle.
  std::deque<std::string> owned_;
};

// Sends args and waits for the answer; NULL after setting the error.
ReplyPtr send(Args &args) {
  // Must exist before connect_server(), which may itself write an AUTH to a connection the server
  // has closed.
  NoPipeSignal no_pipe_signal;
  if (!connect_server()) return nullptr;
  Server &s = server();
  requests_sent++;
  ReplyPtr r(static_cast<redisReply *>(
      redisCommandArgv(s.ctx, args.count(), args.argv(), args.lens())));
  // A null reply means the connection is broken, so it is dropped and the next command connects
  // anew. The command is not repeated here: the server may have carried it out before the answer
  // was lost, and a second sending could apply it twice. Error answers, by contrast, are returned
  // to the caller as replies.
  if (r == nullptr) {
    fail_unreachable(context_error(s.ctx));
    disconnect();
  }
  return r;
}

// The refusal a step gives when what it was to change is no longer as the
// caller read it (a ledger entry, the revision).
constexpr char kChanged[] = "BRENVOK changed";

// Runs a step with the keys given (by their place) and args; the answer,
// or NULL after setting the error (an error answer included). *changed,
// when given, tells whether that error was the step's kChanged.
ReplyPtr run(Script &script, std::initializer_list<const std::string *> keys,
             const std::vector<std::string_view> &args,
             bool *changed = nullptr) {
  if (changed != nullptr) *changed = false;
  if (script.sha.empty()) script.sha = sha1_of(script.source);
  // The first round names the step by its hash, the second sends its full text, which also makes
  // the server remember it for later EVALSHA calls. With two keys the command reads: EVALSHA,
  // hash, "2", both keys, then the arguments.
  for (int attempt = 0; attempt < 2; attempt++) {
    Args a;
    a.add(attempt == 0 ? "EVALSHA" : "EVAL");
    a.add(attempt == 0 ? std::string_view(script.sha)
                       : std::string_view(script.source));
    a.add_owned(std::to_string(keys.size()));
    for (const std::string *k : keys) a.add(*k);
    for (std::string_view v : args) a.add(v);
    ReplyPtr r = send(a);
    if (r == nullptr) return nullptr;
    if (r->type != REDIS_REPLY_ERROR) return r;
    // A server that has not seen the step yet (or forgot it on a restart)
    // is sent it whole.
    if (attempt == 0 && strncmp(r->str, "NOSCRIPT", 8) == 0) continue;
    // The whole text is compared, so other refusals that start with the same mark leave *changed
    // false.
    if (changed != nullptr)
      *changed = std::string_view(r->str, r->len) == kChanged;
    fail_with(answer_error(r.get()));
    return nullptr;
  }
  return nullptr;
}

const std::string &key(int which) { return server().keys[which]; }

// A decimal count of a reply element: true with *out for a signed 32-bit
// integer.
bool parse_count(const char *s, size_t len, int *out) {
  // Eleven characters are enough for the longest value allowed, "-2147483648". Bounding the length
  // first rejects longer text before it is copied.
  if (len == 0 || len > 11) return false;
  std::string text(s, len);
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  // strtoll accepts leading blanks and a plus sign; the test of the first character turns both
  // away. A lone "-" fails because the conversion stops before it.
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX ||
      !(g_ascii_isdigit(text[0]) || text[0] == '-'))
    return false;
  *out = static_cast<int>(v);
  return true;
}

// Redis gives hash values as strings and whole numbers from a script as integers, so both forms
// are taken. Another type, nil included, is no count.
bool element_count(const redisReply *e, int *out) {
  if (e->type == REDIS_REPLY_INTEGER) {
    if (e->integer < INT32_MIN || e->integer > INT32_MAX) return false;
    *out = static_cast<int>(e->integer);
    return true;
  }
  return e->type == REDIS_REPLY_STRING && parse_count(e->str, e->len, out);
}

// Like element_count() but for the full range of long long. *out is written before the text has
// been checked, so a false result can leave a partly read number in it.
bool element_long(const redisReply *e, long long *out) {
  if (e->type == REDIS_REPLY_INTEGER) {
    *out = e->integer;
    return true;
  }
  if (e->type != REDIS_REPLY_STRING) return false;
  std::string text(e->str, e->len);
  char *end = nullptr;
  errno = 0;
  *out = strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && !text.empty();
}

// Takes format, revision and the four counters from the first elements of
// an answer. False (with the error) for an answer that is not that.
bool take_meta(const redisReply *r, size_t at_least) {
  // The layout is: element 0 the format, 1 the revision, 2 and 3 the words and messages of junk, 4
  // and 5 those of clean. What follows belongs to the caller, who states the total length it needs
  // in at_least.
  if (r->type != REDIS_REPLY_ARRAY || r->elements < at_least ||
      r->elements < 6) {
    fail_with("the server's answer is not what the step returns");
    return false;
  }
  const redisReply *format = r->element[0];
  if (format->type != REDIS_REPLY_STRING || format->len != 1 ||
      format->str[0] != '1') {
    fail_with("the namespace holds no store of this program's format 1");
    return false;
  }
  Server &s = server();
  long long revision;
  int c[4];
  // Everything is read into locals first. An answer that fails halfway leaves the cached revision
  // and counters as they were, so they keep describing one state of the store.
  for (int i = 0; i < 4; i++)
    if (!element_count(r->element[2 + i], &c[i])) {
      fail_with("a counter of the store is not a count");
      return false;
    }
  if (!element_long(r->element[1], &revision)) {
    fail_with("the store's revision is not a number");
    return false;
  }
  s.revision = revision;
  s.counters[0] = {c[0], c[1], revision};
  s.counters[1] = {c[2], c[3], revision};
  return true;
}

// The value of a token store's record as the basic operations give it (a
// count of 4 bytes), or as it is when it is no count.
std::string outward_value(int which, const char *s, size_t len) {
  // Reverses inward_value(). A stored "12" in junk or clean comes out as the encoded bytes of the
  // number 12, while "12" in the ledger comes out as those two characters.
  int count;
  if ((which == kJunk || which == kClean) && parse_count(s, len, &count)) {
    unsigned char buf[XFILTER_KVS_INT_SIZE];
    xfilter_kvs_encode_int(count, buf);
    return std::string(reinterpret_cast<char *>(buf), sizeof(buf));
  }
  return std::string(s, len);
}

// A value given to the basic operations as it is stored: a count of a
// token store as its decimal digits.
std::string inward_value(int which, const void *value, int size) {
  // A value that does not decode as a count is stored byte for byte, as are all values of the
  // ledger. A negative size is stored as an empty value.
  int count;
  if ((which == kJunk || which == kClean) &&
      xfilter_kvs_decode_int(value, size, &count))
    return std::to_string(count);
  return std::string(static_cast<const char *>(value),
                     size > 0 ? static_cast<size_t>(size) : 0);
}

// Made when a store is opened and deleted when it is closed. It says no more than which hash the
// store is; the connection and keys are in Server.
struct Handle {
  int which;
};

int which_of(XFilterKVS *kvs) {
  return static_cast<Handle *>(xfilter_kvs_get_handle(kvs))->which;
}

// Looks at the last part of the path alone, so the directory plays no role in choosing the store:
// two paths ending in the same name mean the same hash. Gives -1 for a name that is none of the
// three.
int which_for(const char *file) {
  char *base = g_path_get_basename(file);
  int which = -1;
  if (strcmp(base, kJunkDbName) == 0) which = kJunk;
  if (strcmp(base, kCleanDbName) == 0) which = kClean;
  if (strcmp(base, kLedgerFileName) == 0) which = kSeen;
  g_free(base);
  return which;
}

XFilterKVS *redis_open_bounded(const char *file, int access, double, int,
                               int *error) {
  // The mode and the file name are what count here; the two unnamed parameters are ignored. *error
  // is written on failure and left alone on success.
  int which = which_for(file);
  if (which < 0) {
    fail_with(std::string("no store is named ") + file);
    *error = XFILTER_KVS_OPEN_FAILED;
    return nullptr;
  }
  Server &s = server();
  bool create = access == XFILTER_KVS_WRITE || access == XFILTER_KVS_CREATE;
  // A connection no store holds goes with a failed open: the next open
  // connects afresh.
  auto fail = [&s, error](int why) {
    *error = why;
    if (s.users == 0) disconnect();
    return nullptr;
  };
  // One look at the store serves every store opened with it.
  if (!s.known || s.users == 0) {
    // With "1" the step may make a missing store, with "0" it answers nil instead. That nil
    // becomes OPEN_MISSING, apart from the OPEN_UNAVAILABLE of a server that failed or holds
    // something unexpected.
    ReplyPtr r = run(init_step, {&key(kMeta)}, {create ? "1" : "0"});
    if (r == nullptr) return fail(XFILTER_KVS_OPEN_UNAVAILABLE);
    if (r->type == REDIS_REPLY_NIL) {
      fail_with("no store in namespace " + s.settings.ns);
      return fail(XFILTER_KVS_OPEN_MISSING);
    }
    if (!take_meta(r.get(), 6)) return fail(XFILTER_KVS_OPEN_UNAVAILABLE);
    s.known = true;
  }
  // Raised only once nothing can fail any more, so that it matches the one decrement in
  // redis_close().
  s.users++;
  return xfilter_kvs_handle_new(file, new Handle{which});
}

XFilterKVS *redis_open(const char *file) {
  // The reason code is dropped, but the words for the failure stay available through
  // redis_last_error(). Opening for writing means that a missing store is made.
  int error;
  return redis_open_bounded(file, XFILTER_KVS_WRITE, -1, 0, &error);
}

int redis_close(XFilterKVS *kvs) {
  delete static_cast<Handle *>(xfilter_kvs_get_handle(kvs));
  Server &s = server();
  // The last store to close takes the connection with it. The test for a positive count keeps an
  // extra close from driving the number below zero.
  if (s.users > 0 && --s.users == 0) disconnect();
  return 0;
}

// Writes one record alone (op as the put step takes it). 0, or -1 when
// refused or on failure.
int write_one(XFilterKVS *kvs, const char *op, std::string_view k,
              const std::string &value) {
  // Arguments are the operation, whether the value is a count, key, value, and the name of the
  // side's running total. For the ledger the last one reads clean_total too, but the "0" before it
  // marks the record as uncounted. An integer other than 1 is the step's refusal; it gives -1
  // without changing the last error.
  int which = which_of(kvs);
  bool counted = which == kJunk || which == kClean;
  ReplyPtr r = run(put_step, {&key(kMeta), &key(which)},
                   {op, counted ? "1" : "0", k, value,
                    which == kJunk ? "junk_total" : "clean_total"});
  if (r == nullptr) return -1;
  return r->type == REDIS_REPLY_INTEGER && r->integer == 1 ? 0 : -1;
}

int redis_insert(XFilterKVS *kvs, const char *k, const void *value, int size) {
  return write_one(kvs, "i", k, inward_value(which_of(kvs), value, size));
}

int redis_update(XFilterKVS *kvs, const char *k, const void *value, int size) {
  return write_one(kvs, "u", k, inward_value(which_of(kvs), value, size));
}

int redis_delete(XFilterKVS *kvs, const char *k) {
  return write_one(kvs, "d", k, "");
}

// Key and value come with their lengths, so a key may contain NUL bytes; the key of redis_insert()
// or redis_update() ends at the first one.
int redis_put(XFilterKVS *kvs, std::string_view k, std::string_view value) {
  return write_one(kvs, "p", k,
                   inward_value(which_of(kvs), value.data(),
                                static_cast<int>(value.size())));
}

int redis_remove(XFilterKVS *kvs, std::string_view k) {
  return write_one(kvs, "r", k, "");
}

int redis_fetch(XFilterKVS *kvs, const char *k, void *buf, int size) {
  int which = which_of(kvs);
  Args a;
  a.add("HGET");
  a.add(key(which));
  a.add(k);
  ReplyPtr r = send(a);
  // A nil, for a key the store does not have, also gives -1 but leaves the last error untouched.
  if (r == nullptr || r->type != REDIS_REPLY_STRING) {
    if (r != nullptr && r->type == REDIS_REPLY_ERROR)
      fail_with(answer_error(r.get()));
    return -1;
  }
  std::string value = outward_value(which, r->str, r->len);
  // A value longer than the buffer is cut without notice: of a 10-byte ledger entry and a size of
  // 4, four bytes are copied and 4 is returned.
  int n = std::min<int>(size, static_cast<int>(value.size()));
  if (n > 0) memcpy(buf, value.data(), n);
  return n;
}

// HLEN gives 0 for a hash that does not exist, so an empty store counts as 0 and -1 is left for
// failures.
int redis_size(XFilterKVS *kvs) {
  Args a;
  a.add("HLEN");
  a.add(key(which_of(kvs)));
  ReplyPtr r = send(a);
  if (r == nullptr || r->type != REDIS_REPLY_INTEGER) return -1;
  return static_cast<int>(r->integer);
}

// Every record of the store, each once, through HSCAN (which may give a
// record twice while the hash grows).
int redis_walk(XFilterKVS *kvs, const XFilterKVSWalkFunc &visit) {
  int which = which_of(kvs);
  std::string cursor = "0";
  // Keys already visited, filled only when the scan takes more than one page, so a small store
  // costs no extra memory.
  std::unordered_set<std::string> met;
  bool several_pages = false;
  do {
    Args a;
    a.add("HSCAN");
    a.add(key(which));
    a.add(cursor);
    a.add("COUNT");
    a.add("1000");
    ReplyPtr r = send(a);
    if (r == nullptr) return -1;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
        r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_ARRAY) {
      fail_with(r->type == REDIS_REPLY_ERROR ? answer_error(r.get())
                                             : "unexpected answer to HSCAN");
      return -1;
    }
    // Copied because the reply is freed at the end of this round. It stays text, as Redis cursors
    // are unsigned 64-bit numbers that the client has only to hand back.
    cursor.assign(r->element[0]->str, r->element[0]->len);
    // Set before the pairs of this page are visited, so the keys of the first page are remembered
    // too. If the very first answer brings cursor "0", the walk is over and met stays empty.
    if (cursor != "0") several_pages = true;
    const redisReply *pairs = r->element[1];
    for (size_t i = 0; i + 1 < pairs->elements; i += 2) {
      std::string k(pairs->element[i]->str, pairs->element[i]->len);
      if (several_pages && !met.insert(k).second) continue;
      std::string v = outward_value(which, pairs->element[i + 1]->str,
                                    pairs->element[i + 1]->len);
      // A visitor that returns false ends the walk early, and that is still a success.
      if (!visit(k, v)) return 0;
    }
  } while (cursor != "0");
  return 0;
}

// The callback wants a NUL-terminated key, which a string_view does not promise, hence the copy. A
// negative result of the callback stops the walk, yet the function returns 0.
int redis_foreach(XFilterKVS *kvs, XFilterKVSForeachFunc func, void *data) {
  return redis_walk(kvs, [&](std::string_view k, std::string_view v) {
    std::string key_copy(k);
    return func(kvs, key_copy.c_str(), v.data(), static_cast<int>(v.size()),
                data) >= 0;
  });
}

// Nothing is buffered on this side: a write returns after the server has answered. When the data
// reaches a disk is up to the server's configuration.
int redis_sync(XFilterKVS *) { return 0; }

int redis_info(XFilterKVS *kvs, XFilterKVSInfo *info) {
  info->records = redis_size(kvs);
  info->buckets = 0;
  info->bytes = -1;
  // Points into Server, so the text changes with the next registration; copy it to keep it longer.
  info->where = server().where.c_str();
  return info->records < 0 ? -1 : 0;
}

// Makes no request and tells what the last step reported, which other processes may have changed
// since. The ledger has no counters, so it gives zeros with the current revision.
int redis_counters(XFilterKVS *kvs, XFilterKVSCounters *counters) {
  int which = which_of(kvs);
  const Server &s = server();
  if (which == kJunk || which == kClean)
    *counters = s.counters[which - kJunk];
  else
    *counters = {0, 0, s.revision};
  return 0;
}

int redis_fetch_ints(XFilterKVS *, XFilterKVS *, const char *const *keys,
                     size_t n, int (*counts)[2]) {
  // The two store arguments are not looked at: the junk and clean hashes of the registered
  // namespace are read, both in one step and so from the same state.
  std::vector<std::string_view> args(keys, keys + n);
  ReplyPtr r = run(read_step, {&key(kMeta), &key(kJunk), &key(kClean)}, args);
  if (r == nullptr) return -1;
  if (!take_meta(r.get(), 6 + 2 * n)) return -1;
  if (r->elements != 6 + 2 * n) {
    fail_with("the server's answer is not what the step returns");
    return -1;
  }
  for (size_t side = 0; side < 2; side++)
    for (size_t i = 0; i < n; i++) {
      // After the six leading elements come n junk counts, then n clean ones. With n = 3, the
      // clean count of key 1 is element 6 + 3 + 1 = 10 and goes to counts[1][1].
      const redisReply *e = r->element[6 + side * n + i];
      int c = 0;
      // A token the store does not have comes as nil and counts as 0; text that is not a count is
      // taken as 0 too rather than failing the whole lookup.
      if (e->type == REDIS_REPLY_STRING && !parse_count(e->str, e->len, &c))
        c = 0;
      counts[i][side] = c;
    }
  return 0;
}

// The model's part of a step's arguments, from its "1" (see the apply
// step).
std::vector<std::string> model_part(const ModelChange &model) {
  // The order is fixed by the step: "1", revision, size, number of writes, then an offset and
  // bytes for each write. One write at offset 64 to a model of 4096 bytes at revision 5 gives "1",
  // "5", "4096", "1", "64" and the bytes.
  std::vector<std::string> out = {"1", std::to_string(model.revision),
                                  std::to_string(model.size),
                                  std::to_string(model.writes.size())};
  out.reserve(out.size() + 2 * model.writes.size());
  for (const auto &[offset, bytes] : model.writes) {
    out.push_back(std::to_string(offset));
    out.push_back(bytes);
  }
  return out;
}

// Makes a whole batch (token counts, ledger entries and a staged model change) in one step. Gives
// 0 when done, -3 when the step found something changed by another learner, -1 for other failures,
// and -2 when the server's change was made but the caller's commit then failed; the server's
// change is not undone in that case.
int redis_apply(XFilterKVSCountRun *runs, size_t n_runs,
                const XFilterKVSRecordChange *records, size_t n_records,
                int (*commit)(void *), void *data) {
  std::vector<std::string> numbers;  // the made-up arguments, kept alive
  size_t n_args = 2;
  for (size_t r = 0; r < n_runs; r++) n_args += 4 + 2 * runs[r].n_changes;
  for (size_t i = 0; i < n_records; i++) n_args += 6;
  // args holds views into these strings, so the vector must not reallocate while it fills. The
  // bound is 2 counts, 4 + 2 per change for a run and 6 for a record: one run of 3 changes and one
  // record give 2 + 10 + 6 = 18. An argument added through number() must be covered by this sum.
  numbers.reserve(n_args);
  std::vector<std::string_view> args;
  args.reserve(n_args);
  auto number = [&](long long v) {
    numbers.push_back(std::to_string(v));
    args.push_back(numbers.back());
  };
  number(static_cast<long long>(n_runs));
  for (size_t r = 0; r < n_runs; r++) {
    int which = which_of(runs[r].kvs);
    if (which != kJunk && which != kClean) {
      fail_with("counts are kept in the token stores only");
      return -1;
    }
    // The place of the store in the step's KEYS, which Lua counts from 1: junk is 2 and clean is
    // 3. The "4" of the records below is the ledger by the same rule, so the key order given to
    // run() must not change.
    number(which + 1);
    args.push_back(runs[r].add ? "1" : "0");
    number(runs[r].messages);
    number(static_cast<long long>(runs[r].n_changes));
    for (size_t i = 0; i < runs[r].n_changes; i++) {
      args.push_back(runs[r].changes[i].key);
      number(runs[r].changes[i].n);
    }
  }
  number(static_cast<long long>(n_records));
  for (size_t i = 0; i < n_records; i++) {
    if (which_of(records[i].kvs) != kSeen) {
      fail_with("records are written with a batch to the ledger only");
      return -1;
    }
    const XFilterKVSRecordChange &rec = records[i];
    args.push_back("4");
    args.push_back(rec.remove ? "d" : "p");
    args.push_back(rec.key);
    args.push_back(rec.remove ? std::string_view() : rec.value);
    // What the caller read when it decided: "-" expects nothing, "1" expects the entry with the
    // previous value that follows, "0" expects that there was none.
    args.push_back(!rec.expect ? "-" : rec.had ? "1" : "0");
    args.push_back(rec.expect && rec.had ? std::string_view(rec.previous)
                                         : std::string_view());
  }
  // The model's change, taken by this step whatever becomes of it.
  ModelChange &model = model_change();
  bool with_model = model.staged;
  // Cleared before sending, so a failed batch does not pass its model change on to the next. The
  // earlier returns for a wrong store come before this point and leave the change staged.
  model.staged = false;
  model.written = false;
  std::vector<std::string> model_args;
  if (with_model) {
    model_args = model_part(model);
    for (const std::string &a : model_args) args.push_back(a);
  } else {
    args.push_back("0");
  }
  bool changed = false;
  ReplyPtr reply = run(apply_step,
                       {&key(kMeta), &key(kJunk), &key(kClean), &key(kSeen),
                        &server().model_key},
                       args, &changed);
  if (reply == nullptr) {
    // Another learner changed an entry this batch was decided on.
    if (changed) {
      fail_with("another learner changed the ledger meanwhile");
      return -3;
    }
    return -1;
  }
  const redisReply *r = reply.get();
  // An answer has the revision, four counters, then for each run a string with one '1' or '0' per
  // change, and a sum. Two runs make 9 elements, with the second run's string at 7 and its sum at
  // 8. The caches and the callers' results are filled only after the whole answer has passed these
  // checks.
  bool shaped = r->type == REDIS_REPLY_ARRAY && r->elements == 5 + 2 * n_runs;
  long long revision = 0;
  int c[4] = {0, 0, 0, 0};
  if (shaped) shaped = element_long(r->element[0], &revision);
  for (int i = 0; shaped && i < 4; i++)
    shaped = element_count(r->element[1 + i], &c[i]);
  for (size_t k = 0; shaped && k < n_runs; k++) {
    const redisReply *made = r->element[5 + 2 * k];
    shaped = made->type == REDIS_REPLY_STRING &&
             made->len == runs[k].n_changes &&
             element_count(r->element[6 + 2 * k], &runs[k].sum);
  }
  if (!shaped) {
    // The batch was made (or not); which, this answer cannot tell. What
    // the process holds is read anew when the store is next opened.
    fail_with("the server's answer to a batch is not what the step returns");
    server().known = false;
    return -1;
  }
  model.written = with_model;
  Server &s = server();
  s.revision = revision;
  s.counters[0] = {c[0], c[1], revision};
  s.counters[1] = {c[2], c[3], revision};
  for (size_t k = 0; k < n_runs; k++) {
    XFilterKVSCountRun &run_k = runs[k];
    const redisReply *made = r->element[5 + 2 * k];
    // Adds up the changes that were really made: amounts 2 and 3 with the answer "10" give 2.
    // Unsigned, because overflow of a signed sum would be undefined.
    unsigned int total = 0;
    for (size_t i = 0; i < run_k.n_changes; i++) {
      bool changed = made->str[i] == '1';
      if (run_k.results != nullptr)
        run_k.results[i] =
            changed ? XFILTER_KVS_CHANGE_MADE : XFILTER_KVS_CHANGE_NONE;
      if (changed) total += static_cast<unsigned int>(run_k.changes[i].n);
    }
    run_k.total = total;
    run_k.counted = true;
    run_k.counters = s.counters[which_of(run_k.kvs) - kJunk];
  }
  // Comes last, when the server has the batch and the runs carry their results, so the callback
  // can rely on both.
  if (commit != nullptr && commit(data) != 0) return -2;
  return 0;
}

// A name for staged copies no other run uses (which: a store, or -1 for
// the model).
std::string stage_key(int which) {
  // Indexed by Which, so the order must follow the enum. The copy shares the prefix and braces of
  // the real keys: in namespace main a junk copy is named brenvok:{main}:stage:, a random id, then
  // :junk. With the same part in braces, a Redis Cluster puts both in one slot, which a step using
  // both needs.
  static const char *names[] = {"meta", "junk", "clean", "seen"};
  char *id = g_uuid_string_random();
  std::string k = "brenvok:{" + server().settings.ns + "}:stage:" + id + ":" +
                  (which < 0 ? "model" : names[which]);
  g_free(id);
  return k;
}

// Writes bytes as the string k, expiring in a day unless renamed into
// place, in one request.
bool stage_bytes(const std::string &k, const std::string &bytes) {
  NoPipeSignal no_pipe_signal;
  if (!connect_server()) return false;
  Args a;
  for (std::string_view v :
       {std::string_view("SET"), std::string_view(k), std::string_view(bytes),
        std::string_view("EX"), std::string_view("86400")})
    a.add(v);
  ReplyPtr r = send(a);
  if (r == nullptr) return false;
  if (r->type == REDIS_REPLY_ERROR) {
    fail_with(answer_error(r.get()));
    return false;
  }
  return true;
}

// Writes records into the hash k (expiring in a day unless renamed into
// place), a thousand at a time, all sent before the answers are read.
bool stage(const std::string &k,
           const std::vector<std::pair<std::string, std::string> > &records,
           int which) {
  NoPipeSignal no_pipe_signal;
  if (!connect_server()) return false;
  Server &s = server();
  constexpr size_t kPerCommand = 1000;
  size_t commands = 0;
  for (size_t at = 0; at < records.size(); at += kPerCommand) {
    Args a;
    a.add("HSET");
    a.add(k);
    // One HSET takes at most 1000 pairs. 2500 records make three HSETs, and with the EXPIRE four
    // answers are awaited below. Args may go at the end of each round, since hiredis copies the
    // formatted command into its output buffer.
    for (size_t i = at; i < records.size() && i < at + kPerCommand; i++) {
      a.add(records[i].first);
      a.add_owned(inward_value(which, records[i].second.data(),
                               static_cast<int>(records[i].second.size())));
    }
    if (redisAppendCommandArgv(s.ctx, a.count(), a.argv(), a.lens()) !=
        REDIS_OK) {
      fail_unreachable(context_error(s.ctx));
      disconnect();
      return false;
    }
    commands++;
  }
  {
    Args a;
    // Follows the HSETs because EXPIRE has no effect on a key that does not exist yet.
    a.add("EXPIRE");
    a.add(k);
    a.add("86400");
    redisAppendCommandArgv(s.ctx, a.count(), a.argv(), a.lens());
    commands++;
  }
  requests_sent++;
  bool ok = true;
  // Goes on reading after an error answer, of which the first is kept for the report. An answer
  // left unread would be taken for the answer to the next command on this connection.
  for (size_t i = 0; i < commands; i++) {
    void *reply = nullptr;
    if (redisGetReply(s.ctx, &reply) != REDIS_OK) {
      fail_unreachable(context_error(s.ctx));
      disconnect();
      return false;
    }
    ReplyPtr r(static_cast<redisReply *>(reply));
    if (r->type == REDIS_REPLY_ERROR && ok) {
      fail_with(answer_error(r.get()));
      ok = false;
    }
  }
  return ok;
}

// Fills new hashes under staging names first, which may take many requests, then puts them in
// place with one step, so others do not meet half-written contents. Gives 0 when done, -2 when the
// step found the store changed, -1 for other failures.
int redis_replace_contents(const XFilterKVSContents *items, size_t n,
                           bool empty_ledger, long long revision) {
  std::string staged[3];  // junk, clean, the model
  bool changed = false;
  XFilterKVSCounters counters[2];
  int totals[2] = {0, 0};
  auto drop_staged = [&] {
    Args a;
    a.add("DEL");
    for (const std::string &k : staged)
      if (!k.empty()) a.add(k);
    // A count of 1 means there is just the DEL itself and nothing to remove. The result is
    // ignored: copies that cannot be deleted now go when their expiry comes.
    if (a.count() > 1) (void)send(a);
  };
  // The model staged for this step, taken whatever becomes of it.
  ModelReplacement replacement;
  // Swapping with an empty object clears what was staged for the process at once, so each return
  // below leaves nothing for a later replacement.
  std::swap(replacement, model_replacement());
  // "-" leaves the model out of the step, "0" stands for a replacement by no model, "1" for one by
  // staged bytes. Decided here because the bytes are cleared after they are staged, when an empty
  // string would look like "0".
  const char *model_mode = !replacement.staged         ? "-"
                           : replacement.bytes.empty() ? "0"
                                                       : "1";
  for (size_t i = 0; i < n; i++) {
    int which = which_of(items[i].kvs);
    if (which != kJunk && which != kClean) return -1;
    int side = which - kJunk;
    counters[side] = items[i].counters;
    if (items[i].records == nullptr || items[i].records->empty()) continue;
    // Summed unsigned so that an overflow wraps instead of being undefined. Counts of 3 and 4 send
    // a total of 7; values that do not decode as counts add nothing.
    uint32_t total = 0;
    for (const auto &[k, v] : *items[i].records) {
      int count;
      if (xfilter_kvs_decode_int(v.data(), static_cast<int>(v.size()), &count))
        total += static_cast<uint32_t>(count);
    }
    totals[side] = static_cast<int>(total);
    staged[side] = stage_key(which);
    if (!stage(staged[side], *items[i].records, which)) {
      drop_staged();
      return -1;
    }
  }
  if (!replacement.bytes.empty()) {
    staged[2] = stage_key(-1);
    if (!stage_bytes(staged[2], replacement.bytes)) {
      drop_staged();
      return -1;
    }
    // The server has the model now, so the local copy is released before the swap.
    replacement.bytes.clear();
    replacement.bytes.shrink_to_fit();
  }
  // A side with nothing staged names a key that does not exist: empty.
  for (int side = 0; side < 2; side++)
    if (staged[side].empty()) staged[side] = stage_key(kJunk + side);
  if (staged[2].empty()) staged[2] = stage_key(-1);
  std::string rev = std::to_string(revision);
  // The order the step expects: words and messages of junk, words and messages of clean, then the
  // two totals.
  std::string numbers[6] = {
      std::to_string(counters[0].words), std::to_string(counters[0].messages),
      std::to_string(counters[1].words), std::to_string(counters[1].messages),
      std::to_string(totals[0]),         std::to_string(totals[1])};
  ReplyPtr r = run(swap_step,
                   {&key(kMeta), &key(kJunk), &key(kClean), &key(kSeen),
                    &staged[0], &staged[1], &staged[2], &server().model_key},
                   {revision < 0 ? std::string_view("-1") : rev, numbers[0],
                    numbers[1], numbers[2], numbers[3], numbers[4], numbers[5],
                    empty_ledger ? "1" : "0", model_mode},
                   &changed);
  if (r == nullptr) {
    if (changed) {
      fail_with("the store changed meanwhile");
      return -2;
    }
    drop_staged();
    return -1;
  }
  long long new_revision = 0;
  element_long(r.get(), &new_revision);
  Server &s = server();
  s.revision = new_revision;
  s.counters[0] = {counters[0].words, counters[0].messages, new_revision};
  s.counters[1] = {counters[1].words, counters[1].messages, new_revision};
  return 0;
}

// Points into Server's error text, which the next failure replaces, so a caller that wants to keep
// it must copy it.
const char *redis_last_error(void) { return server().error.c_str(); }

bool redis_unreachable(void) { return server().unreachable; }

}  // namespace

// Fetches the header and the cells of the given buckets without reading the whole model. A null
// revision means the caller does not want it; the meta key is then left out and the last element
// of the answer is not examined.
int xfilter_kvs_redis_model_cells(const std::vector<uint32_t> &buckets,
                                  size_t header_size, size_t cell_size,
                                  long long *size, std::string *header,
                                  std::string *cells, long long *revision) {
  std::vector<std::string> numbers;
  numbers.reserve(buckets.size() + 2);
  numbers.push_back(std::to_string(header_size));
  numbers.push_back(std::to_string(cell_size));
  for (uint32_t b : buckets) numbers.push_back(std::to_string(b));
  // Built once numbers is complete, so the views cannot be invalidated by its growth.
  std::vector<std::string_view> args(numbers.begin(), numbers.end());
  ReplyPtr r =
      revision != nullptr
          ? run(model_cells_step, {&server().model_key, &key(kMeta)}, args)
          : run(model_cells_step, {&server().model_key}, args);
  if (r == nullptr) return -1;
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 4 ||
      r->element[0]->type != REDIS_REPLY_INTEGER ||
      r->element[1]->type != REDIS_REPLY_STRING ||
      r->element[2]->type != REDIS_REPLY_STRING ||
      (revision != nullptr && !element_long(r->element[3], revision))) {
    fail_with("the server's answer is not what the step returns");
    return -1;
  }
  *size = r->element[0]->integer;
  header->assign(r->element[1]->str, r->element[1]->len);
  cells->assign(r->element[2]->str, r->element[2]->len);
  return 0;
}

int xfilter_kvs_redis_model_read(std::string *bytes, long long *revision) {
  ReplyPtr r = run(model_read_step, {&key(kMeta), &server().model_key}, {});
  if (r == nullptr) return -1;
  bool shaped = r->type == REDIS_REPLY_ARRAY &&
                (r->elements == 1 || r->elements == 2) &&
                element_long(r->element[0], revision);
  // No model: a nil, or the end of Lua's table.
  if (shaped && (r->elements == 1 || r->element[1]->type == REDIS_REPLY_NIL)) {
    // Empty bytes with result 0 are how a caller learns that there is no model; the revision has
    // been set in this case as well.
    bytes->clear();
    return 0;
  }
  if (!shaped || r->element[1]->type != REDIS_REPLY_STRING) {
    fail_with("the server's answer is not what the step returns");
    return -1;
  }
  bytes->assign(r->element[1]->str, r->element[1]->len);
  return 0;
}

// Sends nothing. The change waits for the next redis_apply() or xfilter_kvs_redis_model_commit(),
// after which xfilter_kvs_redis_model_written() tells whether it went in.
void xfilter_kvs_redis_model_stage(
    std::vector<std::pair<uint64_t, std::string> > writes, uint64_t size,
    long long revision) {
  ModelChange &m = model_change();
  m.staged = true;
  m.written = false;
  m.writes = std::move(writes);
  m.size = size;
  m.revision = revision;
}

bool xfilter_kvs_redis_model_written(void) { return model_change().written; }

void xfilter_kvs_redis_model_unstage(void) {
  ModelChange &m = model_change();
  m.staged = false;
  m.writes.clear();
  m.writes.shrink_to_fit();
}

int xfilter_kvs_redis_model_commit(void) {
  ModelChange &m = model_change();
  // With nothing staged this succeeds without a request, and the written flag keeps what it said
  // before.
  if (!m.staged) return 0;
  // Must come before unstaging, which clears the writes. A step that finds the model changed gives
  // -3, other failures -1, and in both cases the change is no longer staged.
  std::vector<std::string> part = model_part(m);
  xfilter_kvs_redis_model_unstage();
  m.written = false;
  std::vector<std::string_view> args(part.begin(), part.end());
  bool changed = false;
  ReplyPtr r =
      run(model_write_step, {&key(kMeta), &server().model_key}, args, &changed);
  if (r == nullptr) return changed ? -3 : -1;
  m.written = true;
  return 0;
}

bool xfilter_kvs_redis_model_lease(double wait, long lease_ms) {
  Server &s = server();
  // A token already held is taken as the lease without asking the server, and its time is not
  // extended.
  if (!s.lease.empty()) return true;
  char *id = g_uuid_string_random();
  std::string token = id;
  g_free(id);
  std::string ms = std::to_string(lease_ms);
  // The monotonic clock counts microseconds and is not moved by changes of the system time: a wait
  // of 0.5 adds 500000. With a wait of 0 there is a single try.
  const gint64 until = g_get_monotonic_time() + static_cast<gint64>(wait * 1e6);
  for (;;) {
    Args a;
    for (std::string_view v :
         {std::string_view("SET"), std::string_view(s.lease_key),
          std::string_view(token), std::string_view("NX"),
          std::string_view("PX"), std::string_view(ms)})
      a.add(v);
    ReplyPtr r = send(a);
    if (r == nullptr) return false;
    // SET with NX answers OK when the key was free and nil while another holds it. PX lets the
    // lease lapse by itself if its holder dies. The token is recorded only after the OK.
    if (r->type == REDIS_REPLY_STATUS) {
      s.lease = token;
      return true;
    }
    // An error answer ends the attempt at once; only a nil is worth waiting on.
    if (r->type != REDIS_REPLY_NIL || g_get_monotonic_time() >= until)
      return false;
    // A random pause of about 2 to 10 ms keeps several waiting processes from retrying in step.
    g_usleep(static_cast<gulong>(g_random_int_range(2000, 10000)));
  }
}

void xfilter_kvs_redis_model_release(void) {
  Server &s = server();
  if (s.lease.empty()) return;
  std::string token;
  // Forgotten here before the request, so the process no longer counts itself as holder even if
  // the server cannot be reached; the lease then ends at its expiry. The token goes along to tell
  // this holder's lease from a later one.
  token.swap(s.lease);
  (void)run(release_step, {&s.lease_key}, {token});
}

// Replaces the model at once in a step of its own, whereas xfilter_kvs_redis_model_stage_replace()
// holds the bytes until the contents are replaced.
int xfilter_kvs_redis_model_replace(std::string_view bytes) {
  ReplyPtr r =
      run(model_replace_step, {&key(kMeta), &server().model_key}, {bytes});
  return r == nullptr ? -1 : 0;
}

void xfilter_kvs_redis_model_stage_replace(std::string bytes) {
  ModelReplacement &r = model_replacement();
  // Marked even for empty bytes, since those ask for no model, which differs from having nothing
  // staged.
  r.staged = true;
  r.bytes = std::move(bytes);
}

int xfilter_kvs_redis_model_revision(long long *revision) {
  Args a;
  a.add("HGET");
  a.add(key(kMeta));
  a.add("model_revision");
  ReplyPtr r = send(a);
  if (r == nullptr) return -1;
  // No such field, or no store at all, counts as revision 0 rather than as a failure.
  if (r->type == REDIS_REPLY_NIL) {
    *revision = 0;
    return 0;
  }
  if (r->type == REDIS_REPLY_ERROR) {
    fail_with(answer_error(r.get()));
    return -1;
  }
  if (!element_long(r.get(), revision)) {
    fail_with("the model's revision is not a number");
    return -1;
  }
  return 0;
}

int xfilter_kvs_redis_register(const XFilterKVSRedisSettings &settings) {
  Server &s = server();
  bool same = s.settings.server == settings.server &&
              s.settings.ns == settings.ns &&
              s.settings.password == settings.password;
  // Model calls can leave a connection open with no store in use. If it were made with other
  // settings, the next open would reuse it and talk to the wrong server.
  if (!same && s.users == 0) disconnect();
  s.settings = settings;
  // In a Redis Cluster only the part between braces decides a key's slot, so the keys of one
  // namespace lie together, as steps with several keys require. Namespace main gives
  // brenvok:{main}:junk.
  const std::string prefix = "brenvok:{" + settings.ns + "}:";
  s.keys[kMeta] = prefix + "meta";
  s.keys[kJunk] = prefix + "junk";
  s.keys[kClean] = prefix + "clean";
  s.keys[kSeen] = prefix + "seen";
  s.model_key = prefix + "model";
  s.lease_key = prefix + "model-lease";
  s.where = xfilter_kvs_redis_where(settings);
  // Static, because only the address is handed over and it must stay good after this function
  // returns. Null entries here and in the table below are operations this engine does not offer.
  static const XFilterKVSEngine kEngine = {
      .open = redis_open,
      .close = redis_close,
      .insert = redis_insert,
      .delete_ = redis_delete,
      .update = redis_update,
      .fetch = redis_fetch,
      .begin = nullptr,
      .end = nullptr,
      .size = redis_size,
      .foreach = redis_foreach,
  };
  static const XFilterKVSEngineExtra kExtra = {
      .open_bounded = redis_open_bounded,
      .sync = redis_sync,
      .fetch_pair = nullptr,
      .prefetch_pair = nullptr,
      .fetch_ints = redis_fetch_ints,
      .apply_counts = redis_apply,
      .counters = redis_counters,
      .replace_contents = redis_replace_contents,
      .walk = redis_walk,
      .info = redis_info,
      .rebuild = nullptr,
      .create = nullptr,
      .replace = nullptr,
      .repair = nullptr,
      .put = redis_put,
      .remove = redis_remove,
      .last_error = redis_last_error,
      .unreachable = redis_unreachable,
  };
  xfilter_kvs_set_engine_extra(&kExtra);
  return xfilter_kvs_set_engine(&kEngine);
}

#endif  // BRENVOK_HAVE_HIREDIS
