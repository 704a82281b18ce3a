#include "brenvok-mail/milter.h"

#include <sysexits.h>

#include <cstdio>

#ifndef BRENVOK_HAVE_MILTER

// Built without libmilter: the option is there, the milter is not.
bool milter_available() { return false; }

int run_milter(const MilterOptions &) {
  fprintf(stderr, "brenvok-mail serve: this build has no milter (libmilter)\n");
  return EX_UNAVAILABLE;
}

#else  // BRENVOK_HAVE_MILTER

#include <glib.h>
#include <libmilter/mfapi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "brenvok-mail/filtering.h"
#include "brenvok-mail/log.h"
#include "brenvok-mail/milter-message.h"
#include "brenvok-mail/service-protocol.h"
#include "brenvok-mail/verdict.h"
#include "store/store.h"

namespace {

// How often the deciding thread, idle with a store in files open, looks for
// a writer waiting for it, and how long it holds it with no message
// (microseconds).
constexpr int kHoldCheckMs = 5;
constexpr gint64 kIdleRelease = 200 * 1000;

}  // namespace

namespace {

// What a message came to.
struct Outcome {
  FilterDecision decision;
  std::string user;
  double milliseconds = 0;
};

// The one thread that decides messages, whichever of libmilter's threads
// received them, one at a time: the store layer is process-wide, and the
// mail library keeps some facts in caches of the thread that asked first,
// which go when that thread ends (as libmilter's do).
class Decider {
 public:
  Decider() {
    // The stop signals are for libmilter's own thread.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    thread_ = std::thread([this] { loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~Decider() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Decider(const Decider &) = delete;
  Decider &operator=(const Decider &) = delete;

  // Runs work on the deciding thread, after the work asked for before it.
  Outcome run(std::function<Outcome()> work) {
    std::packaged_task<Outcome()> task(std::move(work));
    std::future<Outcome> result = task.get_future();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    bool holding = true;  // something may be held: look again soon
    auto ready = [this] { return stopping_ || !tasks_.empty(); };
    for (;;) {
      std::packaged_task<Outcome()> task;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        // Woken every few milliseconds while idle and holding a store, to
        // let it go; with nothing held, only by work.
        if (!holding) {
          wake_.wait(hold, ready);
        } else if (!wake_.wait_for(
                       hold, std::chrono::milliseconds(kHoldCheckMs), ready)) {
          std::function<bool()> idle = idle_;
          hold.unlock();
          holding = idle && idle();
          continue;
        }
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      holding = true;
    }
  }

 public:
  // Called on the deciding thread whenever it has been idle a moment;
  // returns whether it still holds what it must look at again.
  void on_idle(std::function<bool()> idle) {
    std::lock_guard<std::mutex> hold(mutex_);
    idle_ = std::move(idle);
  }

 private:
  std::function<bool()> idle_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Outcome()> > tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// What every connection shares: the options, the deciding thread and the
// store, which only that thread touches.
struct Milter {
  const MilterOptions *options = nullptr;
  Store store;
  std::string open_dir;  // where store is open, if it is
  gint64 last_use = 0;   // when a message was last decided
  Decider decider;       // ends before the store goes
};
Milter *milter = nullptr;

// One connection's message in progress.
struct Connection {
  // What the mail system agreed to: header values with their leading
  // blanks, and changes to the header.
  bool keep_space = false;
  unsigned long actions = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
  // The steps the mail system expects no answer to (SMFIP_NR_*).
  unsigned long no_reply = 0;
  std::unique_ptr<MilterMessage> message;
  int recipients = 0;
  std::string recipient;  // the first

  void start() {
    message = std::make_unique<MilterMessage>(milter->options->max_size);
    recipients = 0;
    recipient.clear();
  }
};

Connection *connection_of(SMFICTX *ctx) {
  auto *c = static_cast<Connection *>(smfi_getpriv(ctx));
  if (c == nullptr) {
    c = new Connection;
    c->start();
    smfi_setpriv(ctx, c);
  }
  return c;
}

// libmilter's interfaces take char * for strings they only read.
char *text(const char *s) { return const_cast<char *>(s); }

// A reply text as libmilter takes it: one line.
std::string one_line(std::string s) {
  for (char &c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

sfsistat on_negotiate(SMFICTX *ctx, unsigned long actions, unsigned long steps,
                      unsigned long, unsigned long, unsigned long *want_actions,
                      unsigned long *want_steps, unsigned long *want2,
                      unsigned long *want3) {
  *want_actions = actions & (SMFIF_ADDHDRS | SMFIF_CHGHDRS);
  // Header values as they are, blanks after the colon included, so that
  // the message is rebuilt as it came. The steps it always lets go on are
  // not answered, and those it has no use for past the connection's start
  // are not sent: a connection with one message then costs the mail system
  // one round trip to the milter (its end of message), not one per step,
  // field and body chunk.
  constexpr unsigned long kNotSent = SMFIP_NOUNKNOWN | SMFIP_NODATA;
  constexpr unsigned long kNoReply =
      SMFIP_NR_CONN | SMFIP_NR_HELO | SMFIP_NR_MAIL | SMFIP_NR_RCPT |
      SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY;
  *want_steps = steps & (SMFIP_HDR_LEADSPC | kNotSent | kNoReply);
  *want2 = 0;
  *want3 = 0;
  Connection *c = connection_of(ctx);
  c->keep_space = (*want_steps & SMFIP_HDR_LEADSPC) != 0;
  c->actions = *want_actions;
  c->no_reply = *want_steps & kNoReply;
  return SMFIS_CONTINUE;
}

// Goes on to the next step: with no answer when the mail system expects
// none for this one.
sfsistat go_on(const Connection *c, unsigned long no_reply_flag) {
  return (c->no_reply & no_reply_flag) != 0 ? SMFIS_NOREPLY : SMFIS_CONTINUE;
}

sfsistat on_connect(SMFICTX *ctx, char *, _SOCK_ADDR *) {
  return go_on(connection_of(ctx), SMFIP_NR_CONN);
}

sfsistat on_helo(SMFICTX *ctx, char *) {
  return go_on(connection_of(ctx), SMFIP_NR_HELO);
}

sfsistat on_envfrom(SMFICTX *ctx, char **) {
  Connection *c = connection_of(ctx);
  c->start();
  return go_on(c, SMFIP_NR_MAIL);
}

sfsistat on_envrcpt(SMFICTX *ctx, char **argv) {
  Connection *c = connection_of(ctx);
  if (c->recipients++ == 0 && argv != nullptr && argv[0] != nullptr)
    c->recipient = argv[0];
  return go_on(c, SMFIP_NR_RCPT);
}

sfsistat on_header(SMFICTX *ctx, char *name, char *value) {
  Connection *c = connection_of(ctx);
  c->message->add_field(name != nullptr ? name : "",
                        value != nullptr ? value : "", c->keep_space);
  return go_on(c, SMFIP_NR_HDR);
}

sfsistat on_eoh(SMFICTX *ctx) {
  return go_on(connection_of(ctx), SMFIP_NR_EOH);
}

sfsistat on_body(SMFICTX *ctx, unsigned char *chunk, size_t len) {
  Connection *c = connection_of(ctx);
  c->message->add_body(
      std::string_view(reinterpret_cast<const char *>(chunk), len));
  return go_on(c, SMFIP_NR_BODY);
}

Outcome decide(Connection *c, const std::string &bytes) {
  const MilterOptions &options = *milter->options;
  Outcome out;
  std::string dir = options.data_dir;
  if (options.users && c->recipients == 1) {
    std::string user = milter_recipient_user(c->recipient);
    std::string why;
    if (service_user_name_valid(user, &why)) {
      out.user = user;
      dir = service_user_data_dir(options.data_dir_template, user);
    } else {
      log_line("recipient " + c->recipient + " names no user (" + why +
               "); the site-wide store decides");
    }
  }
  const gint64 started = g_get_monotonic_time();
  return milter->decider.run([&options, &bytes, dir, out, started]() mutable {
    // The store stays open between messages, the probability memo with
    // it, until a writer waits for it or no message came for a while.
    if (milter->store.is_open() &&
        (milter->open_dir != dir || milter->store.writer_waiting()))
      (void)milter->store.close();
    milter->open_dir = dir;
    milter->last_use = g_get_monotonic_time();
    ScoringChain chain(options.scoring);
    out.decision = decide_filter(&milter->store, dir, options.lock_wait, bytes,
                                 options.max_size, chain);
    out.milliseconds =
        static_cast<double>(g_get_monotonic_time() - started) / 1000;
    return out;
  });
}

// The answer to an internal error, as --on-error says.
sfsistat failed(SMFICTX *ctx, const std::string &why,
                const std::string &queue) {
  std::string where = queue.empty() ? "" : " (queue " + queue + ")";
  switch (milter->options->on_error) {
    case MilterOptions::OnError::kAccept:
      log_line(why + where + "; the message is accepted untagged");
      return SMFIS_ACCEPT;
    case MilterOptions::OnError::kTempfail:
      log_line(why + where + "; the client is told to try again (451 4.7.1)");
      smfi_setreply(ctx, text("451"), text("4.7.1"),
                    text("Message cannot be filtered now, try again later"));
      return SMFIS_TEMPFAIL;
    case MilterOptions::OnError::kReject:
      break;
  }
  log_line(why + where + "; the message is refused (550 5.7.1)");
  smfi_setreply(ctx, text("550"), text("5.7.1"),
                text("Message cannot be filtered"));
  return SMFIS_REJECT;
}

// Takes the forged X-Brenvok fields out and puts the verdict's in first.
sfsistat tag(SMFICTX *ctx, Connection *c, const FilterDecision &d,
             const std::string &queue) {
  constexpr unsigned long kNeeded = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
  if ((c->actions & kNeeded) != kNeeded)
    return failed(ctx, "the mail system lets no milter change the header",
                  queue);
  for (const auto &[name, index] : c->message->verdict_fields())
    if (smfi_chgheader(ctx, text(name.c_str()), index, nullptr) != MI_SUCCESS)
      return failed(ctx, "a forged X-Brenvok field could not be removed",
                    queue);
  // The value of the field the filter command writes, without its line
  // end: " junk; prob=0.998712", the blank only for a mail system that
  // passes values with theirs.
  std::string value = d.field.substr(d.field.find(':') + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
    value.pop_back();
  if (!c->keep_space && !value.empty() && value[0] == ' ') value.erase(0, 1);
  if (smfi_insheader(ctx, 0, text("X-Brenvok"), text(value.c_str())) !=
      MI_SUCCESS)
    return failed(ctx, "the X-Brenvok field could not be added", queue);
  return SMFIS_ACCEPT;
}

// Decides the message and answers for it.
sfsistat answer(SMFICTX *ctx, Connection *c, const std::string &queue) {
  sfsistat status = SMFIS_ACCEPT;
  if (c->message->too_big()) {
    log_line("a message of " + std::to_string(c->message->size()) +
                 " bytes passes unclassified (over --max-size)" +
                 (queue.empty() ? "" : " (queue " + queue + ")"),
             true);
  } else {
    std::string bytes = c->message->bytes();
    Outcome out = decide(c, bytes);
    const FilterDecision &d = out.decision;
    if (d.kind == FilterDecision::kFailed) {
      status = failed(ctx, d.why, queue);
    } else if (d.kind == FilterDecision::kUntouched) {
      log_line(d.why + (queue.empty() ? "" : " (queue " + queue + ")"), true);
    } else {
      VerdictReport report;
      report.verdict = verdict_name(d.verdict);
      report.prob = d.prob;
      report.method = ScoringChain(milter->options->scoring).method_name();
      report.user = out.user;
      report.message_id = message_id_of(bytes);
      report.queue_id = queue;
      report.milliseconds = out.milliseconds;
      log_verdict(report, true);
      if (d.verdict == Verdict::kJunk && milter->options->reject_junk) {
        smfi_setreply(ctx, text("550"), text("5.7.1"),
                      text(one_line(milter->options->reject_text).c_str()));
        status = SMFIS_REJECT;
      } else {
        status = tag(ctx, c, d, queue);
      }
    }
  }
  return status;
}

sfsistat on_eom(SMFICTX *ctx) {
  Connection *c = connection_of(ctx);
  const char *queue_symbol = smfi_getsymval(ctx, text("i"));
  std::string queue = queue_symbol != nullptr ? queue_symbol : "";
  sfsistat status;
  try {
    status = answer(ctx, c, queue);
  } catch (const std::exception &e) {
    status = failed(
        ctx, std::string("the message was not decided: ") + e.what(), queue);
  }
  c->start();
  return status;
}

sfsistat on_abort(SMFICTX *ctx) {
  connection_of(ctx)->start();
  return SMFIS_CONTINUE;
}

sfsistat on_close(SMFICTX *ctx) {
  delete static_cast<Connection *>(smfi_getpriv(ctx));
  smfi_setpriv(ctx, nullptr);
  return SMFIS_CONTINUE;
}

// The path of a socket named unix:PATH, local:PATH or PATH, else "".
std::string unix_socket_path(const std::string &socket) {
  for (const char *prefix : {"unix:", "local:"})
    if (socket.rfind(prefix, 0) == 0) return socket.substr(strlen(prefix));
  return !socket.empty() && socket[0] == '/' ? socket : "";
}

}  // namespace

bool milter_available() { return true; }

int run_milter(const MilterOptions &options) {
  Milter state;
  state.options = &options;
  milter = &state;
  // A store in files held between messages goes when a writer waits for
  // it or none came for a while.
  state.decider.on_idle([&state] {
    if (!state.store.is_open() || store_engine_shared()) return false;
    if (state.store.writer_waiting() ||
        g_get_monotonic_time() - state.last_use > kIdleRelease) {
      (void)state.store.close();
      return false;
    }
    return true;
  });
  struct smfiDesc desc = {};
  desc.xxfi_name = text("brenvok-mail");
  desc.xxfi_version = SMFI_VERSION;
  desc.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
  desc.xxfi_connect = on_connect;
  desc.xxfi_helo = on_helo;
  desc.xxfi_envfrom = on_envfrom;
  desc.xxfi_envrcpt = on_envrcpt;
  desc.xxfi_header = on_header;
  desc.xxfi_eoh = on_eoh;
  desc.xxfi_body = on_body;
  desc.xxfi_eom = on_eom;
  desc.xxfi_abort = on_abort;
  desc.xxfi_close = on_close;
  desc.xxfi_negotiate = on_negotiate;
  std::string where = options.socket;
  int status = 0;
  if (smfi_setconn(where.data()) != MI_SUCCESS ||
      smfi_register(desc) != MI_SUCCESS) {
    fprintf(stderr, "brenvok-mail serve: --milter=%s cannot be used\n",
            where.c_str());
    status = EX_USAGE;
  } else if (smfi_opensocket(true) != MI_SUCCESS) {
    // libmilter tells why in syslog only.
    fprintf(stderr,
            "brenvok-mail serve: cannot listen at %s (see the mail log)\n",
            where.c_str());
    status = EX_OSERR;
  } else {
    signal(SIGPIPE, SIG_IGN);
    log_start(options.log_target);
    log_line("milter listening at " + where, true);
    // libmilter's own thread takes SIGTERM, SIGINT and SIGHUP and stops
    // it, as smfi_stop() would.
    if (smfi_main() != MI_SUCCESS) status = EX_SOFTWARE;
    // A Unix socket goes with the milter.
    struct stat st;
    std::string path = unix_socket_path(where);
    if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      unlink(path.c_str());
    log_line("stopped", true);
  }
  state.decider.run([&state] {
    (void)state.store.close();
    return Outcome();
  });
  milter = nullptr;
  return status;
}

#endif  // BRENVOK_HAVE_MILTER
