// learn: learn or unlearn every message of the sources as junk or clean,
// keeping the ledger of learned messages; and the loop forget shares.
#include "brenvok-mail/learn.h"

#include <sysexits.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/message-loop.h"
#include "brenvok-mail/message-tokens.h"
#include "brenvok-mail/output.h"
#include "brenvok-mail/service-client.h"
#include "filter/bayes-db.h"
#include "store/learning.h"
#include "store/ledger.h"
#include "store/store.h"
#include "util/termination.h"

namespace {

// Gives the same words as the --junk and --clean options, so reports and options read alike.
const char *class_name(bool junk) { return junk ? "junk" : "clean"; }

// "2026-12-01" from the ledger's "20261201".
std::string readable_date(const std::string &date) {
  // An outcome with no ledger entry has an empty date, which comes back as it is; substr would
  // throw on a text shorter than the offsets used below.
  if (date.size() != 8) return date;
  return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
}

// Only 1 takes the bare word: "1 message", but "0 messages" and "2 messages".
std::string plural(long n, const char *word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Filled by tell, for messages learned here and by the service alike. An outcome adds to exactly
// one of learned, skipped, flipped and failed; junk and clean split the unlearned ones a second
// time.
struct Tally {
  long learned = 0;          // learned, or unlearned
  long skipped = 0;          // nothing to do for the ledger
  long flipped = 0;          // moved from the other class
  long failed = 0;           // could not be learned
  long junk = 0, clean = 0;  // forget: the classes they were forgotten from
};

}  // namespace

namespace {

// Turns the word in the service's answer back into an action by comparing it with the name of each
// one. A word that matches none comes out as kFailed, so an answer that is not understood counts
// as a failure and not as a success.
LedgerAction action_named(const std::string &name) {
  for (LedgerAction a :
       {LedgerAction::kLearned, LedgerAction::kSkipped, LedgerAction::kFlipped,
        LedgerAction::kUnlearned, LedgerAction::kNotLearned})
    if (name == ledger_action_name(a)) return a;
  return LedgerAction::kFailed;
}

// The options of a LEARN request for request.
std::vector<std::string> service_options(const LedgerRequest &request) {
  std::vector<std::string> out;
  // No class is sent with --forget: which class to unlearn from is read from the ledger entry, not
  // from the request.
  if (request.kind == LedgerRequest::kForget) {
    out.push_back("--forget");
  } else {
    out.push_back(request.junk ? "--junk" : "--clean");
    if (request.kind == LedgerRequest::kUnlearn) out.push_back("--unlearn");
  }
  if (request.force) out.push_back("--force");
  return out;
}

}  // namespace

// Messages settled by the service are counted at once, those learned here only when their batch
// reports back through the learner. Hence the order at the end: commit the last batch, add its
// failures to the loop's, then print the summary and choose the exit status.
int run_with_ledger(Invocation &inv, const std::vector<std::string> &operands,
                    SourceFormat source_format, LedgerRequest request,
                    const std::string &server) {
  // The store is opened for each batch, once its messages are read.
  termination_signals_install();
  prepare_data_dir(inv.global().data_dir, StoreAccess::kWrite);
  Store &store = inv.store();
  const bool unlearning = request.kind != LedgerRequest::kLearn;
  // Taken once, so that a run crossing midnight records one date for every message it learns here.
  request.today = ledger_today();
  SourceWalk walk(operands, source_format, inv.global().quiet);
  Tally tally;
  const bool verbose = inv.global().verbose;
  // What each message came to is known once its batch is in the store.
  std::vector<std::string> labels;
  auto tell = [&](const char *label, const LedgerOutcome &outcome) {
    // A forget request names no class, so the class told and counted is the one the ledger held.
    bool junk = request.kind == LedgerRequest::kForget ? outcome.previous.junk
                                                       : request.junk;
    std::string date = readable_date(outcome.previous.date);
    switch (outcome.action) {
      case LedgerAction::kLearned:
        tally.learned++;
        if (verbose) printf("%s: learned as %s\n", label, class_name(junk));
        break;
      // With only two classes, the one the message came from is the opposite of the one requested.
      case LedgerAction::kFlipped:
        tally.flipped++;
        if (verbose)
          printf("%s: moved from %s (learned %s) to %s\n", label,
                 class_name(!junk), date.c_str(), class_name(junk));
        break;
      case LedgerAction::kUnlearned:
        tally.learned++;
        (junk ? tally.junk : tally.clean)++;
        if (verbose) printf("%s: unlearned from %s\n", label, class_name(junk));
        break;
      case LedgerAction::kSkipped:
        tally.skipped++;
        if (verbose)
          printf("%s: skipped: already learned as %s on %s\n", label,
                 class_name(junk), date.c_str());
        break;
      // Shares the skipped count with kSkipped; the summary words it by the kind of request, as
      // the line printed here does.
      case LedgerAction::kNotLearned:
        tally.skipped++;
        if (verbose) {
          if (request.kind == LedgerRequest::kForget)
            printf("%s: skipped: not in the ledger\n", label);
          else
            printf("%s: skipped: not learned as %s\n", label, class_name(junk));
        }
        break;
      // Told even without verbose. Standard output is flushed first, so that the lines printed
      // before it come out ahead of the error when both go to one place.
      case LedgerAction::kFailed:
        tally.failed++;
        fflush(stdout);
        fprintf(stderr, "brenvok-mail: %s: cannot %s this message\n", label,
                unlearning ? "unlearn" : "learn");
        break;
    }
  };
  // labels is not cleared between batches, so index has to count from the first message added in
  // the run, not from the start of a batch.
  auto report = [&](size_t index, const LedgerOutcome &outcome) {
    tell(labels[index].c_str(), outcome);
  };
  // With a service, each message is learned there, and here from the
  // first one it gives no answer for.
  bool remote = !server.empty();
  // Returns true when the message is settled, with its status in *status, and false when the
  // caller has to learn it here.
  auto learned_by_service = [&](const SourceMessage &msg, int *status) {
    ServiceRequest r;
    r.command = "LEARN";
    r.options = service_options(request);
    r.body = msg.bytes;
    ServiceAnswer a;
    std::string why;
    bool answered = ask_service(server, r, kServiceWait, &a, &why);
    // A data error is taken as the answer for this one message: it is reported and counted as
    // failed, not tried again here, and the service stays in use for the next.
    if (answered && a.status == EX_DATAERR) {
      fflush(stdout);
      fprintf(stderr, "brenvok-mail: %s: %s\n", msg.label.c_str(),
              a.words.c_str());
      *status = EX_DATAERR;
      return true;
    }
    if (answered && a.status != 0)
      why = "the service at " + server + " answered " +
            std::to_string(a.status) + " (" + a.words + ")";
    // No answer, or any other failing status, switches the service off for the rest of the run.
    // The warning therefore appears once, and later messages do not wait for the service again.
    if (!answered || a.status != 0) {
      fflush(stdout);
      fprintf(stderr, "brenvok-mail: %s; learning here\n", why.c_str());
      remote = false;
      return false;
    }
    // The answer is put in the form a local outcome has, so that tell can treat both alike. When
    // a.previous does not decode, previous keeps its defaults: an empty date and junk false.
    LedgerOutcome outcome;
    outcome.action = action_named(a.outcome);
    outcome.had_entry = ledger_decode(a.previous, &outcome.previous);
    // A kFailed outcome still leaves *status at 0 below: tell has counted it, and the tally is
    // added to the loop's failures after the run. Returning an error too would count it twice.
    tell(msg.label.c_str(), outcome);
    *status = 0;
    return true;
  };
  LoopTally loop;
  StoreFailure stopped;
  std::string notes, rebuilt;
  bool any_batch = false;
  {
    // The learner lives in a block of its own, so that it is gone before the store is closed
    // further down; what is needed of it later is copied out first.
    StoreLearner learner(
        &store,
        [&] {
          return inv.open_store_quietly(
              inv.lock_timeout(inv.command().lock_timeout));
        },
        report);
    // Set once the learner has failed, to end the loop early; the loop watches it through the
    // pointer passed last.
    bool stop = false;
    loop = run_message_loop(
        walk, !inv.global().quiet,
        [&](SourceMessage &msg) {
          // The tests run in this order so that an empty message is never sent to the service.
          // status is read only after learned_by_service returned true, and it has set it by then.
          if (int status;
              remote && !msg.bytes.empty() && learned_by_service(msg, &status))
            return status;
          std::string why;
          XMessageDataPtr tokens;
          // Nothing read (an empty standard input, say) is no message: it
          // would count as one learned.
          if (msg.bytes.empty())
            why = "empty message, not learned";
          else
            tokens = message_tokens(msg.bytes, &why);
          if (tokens == nullptr) {
            fflush(stdout);
            fprintf(stderr, "brenvok-mail: %s: %s\n", msg.label.c_str(),
                    why.c_str());
            // Left before the label is stored, so a message that gave no tokens takes no index and
            // labels stays in step with what the learner was given.
            return EX_DATAERR;
          }
          // The label goes in before add, since adding may complete a batch and report on this
          // very message.
          labels.push_back(msg.label);
          learner.add(std::move(tokens), request, msg.bytes);
          // The message itself is not failed here: a store failure is told once, after the loop.
          stop = !learner.failure().ok();
          return 0;
        },
        &stop);
    // Learns what is left in an unfilled batch. It has to come before the reads below, as it can
    // still fail and report outcomes.
    learner.commit();
    stopped = learner.failure();
    notes = learner.notes();
    rebuilt = learner.rebuilt();
    any_batch = learner.committed_any();
  }
  // Messages the ledger step failed on returned 0 to the loop, so they are added here. An earlier
  // failure status is kept, and EX_DATAERR is used only if there was none.
  loop.failed += tally.failed;
  if (tally.failed > 0 && loop.failure_status == 0)
    loop.failure_status = EX_DATAERR;
  fflush(stdout);
  // Gives each line of the notes its own prefix. With "a\nb\n" the passes start at 0 and 2, then
  // start reaches 4, the size, so the final line end makes no blank line.
  for (size_t start = 0; start < notes.size();) {
    size_t end = notes.find('\n', start);
    if (end == std::string::npos) end = notes.size();
    fprintf(stderr, "brenvok-mail: %.*s\n", static_cast<int>(end - start),
            notes.c_str() + start);
    start = end + 1;
  }
  // With no batch committed, the run ends on the store's failure without a summary.
  if (!stopped.ok() && !any_batch) return inv.fail(stopped);
  // A store that could not be reached after some batches were learned:
  // those are told in the summary, and the run ends as the failure says.
  StoreFailure closing = stopped.ok() ? store.close() : stopped;
  if (inv.global().verbose) fputs(rebuilt.c_str(), stdout);

  if (!inv.global().quiet) {
    std::string line;
    // For example, 3 forgotten of which 2 were junk gives "forgot 3 messages (2 junk, 1 clean), 0
    // failed".
    if (request.kind == LedgerRequest::kForget) {
      line = "forgot " + plural(tally.learned, "message") + " (" +
             std::to_string(tally.junk) + " junk, " +
             std::to_string(tally.clean) + " clean)";
      if (tally.skipped > 0)
        line += ", " + std::to_string(tally.skipped) +
                " skipped (not in the ledger)";
    } else if (unlearning) {
      line = "unlearned " + plural(tally.learned, "message") + " from " +
             class_name(request.junk);
      if (tally.skipped > 0)
        line += ", " + std::to_string(tally.skipped) +
                " skipped (not learned as " + class_name(request.junk) + ")";
    } else {
      // Moved messages are counted apart from learned ones but belong in the total: 5 learned and
      // 2 moved to junk read "learned 7 messages as junk, 2 of them moved from clean".
      line = "learned " + plural(tally.learned + tally.flipped, "message") +
             " as " + class_name(request.junk);
      if (tally.flipped > 0)
        line += ", " + std::to_string(tally.flipped) + " of them moved from " +
                class_name(!request.junk);
      if (tally.skipped > 0)
        line += ", " + std::to_string(tally.skipped) +
                " skipped (already learned as " + class_name(request.junk) +
                ")";
    }
    line += ", " + std::to_string(loop.failed) + " failed";
    if (loop.interrupted) line += ", interrupted";
    printf("%s\n", line.c_str());
  }
  // The first failure in this order decides the exit status: writing standard output, then the
  // store, then the messages.
  if (int written = finish_stdout()) return written;
  if (!closing.ok()) return inv.fail(closing);
  // A store that closed well may still have something to say, which does not change the exit
  // status.
  if (!closing.message.empty())
    fprintf(stderr, "brenvok-mail: %s\n", closing.message.c_str());
  return loop_exit_status(loop, 0);
}

// Takes entries by value, as it adds --format and the end marker that GLib needs last. The
// variables the entries point to belong to the caller and must live through the call.
int parse_sources(Invocation &inv, std::vector<GOptionEntry> entries,
                  std::vector<std::string> *operands,
                  SourceFormat *source_format) {
  gchar **formats = nullptr;
  entries.push_back(
      {"format", 0, 0, G_OPTION_ARG_STRING_ARRAY, &formats,
       "Read sources as FORMAT: auto, file, mbox, maildir, mh or dir",
       "FORMAT"});
  entries.push_back(kOptionEnd);
  int status = inv.parse(entries.data(), operands);
  *source_format = SourceFormat::kAuto;
  std::string error;
  // The format values are looked at only if the parse succeeded, so one bad command line gives one
  // usage error; formats is freed either way.
  if (status == 0 &&
      !parse_format_values(formats, source_format, nullptr, &error))
    status = inv.usage_error(error);
  g_strfreev(formats);
  return status;
}

// The entry keeps the pointer, so *server must outlive the parse; the caller then empties it with
// take_server.
GOptionEntry server_option(gchar **server) {
  return {"server",
          0,
          0,
          G_OPTION_ARG_STRING,
          server,
          "Have the service at unix:PATH (brenvok-mail serve) learn each "
          "message, and learn it here only when the service gives no answer",
          "unix:PATH"};
}

// Copies before freeing. An option that was not given is NULL, which becomes "" and which g_free
// accepts.
std::string take_server(gchar **server) {
  std::string out = *server != nullptr ? *server : "";
  g_free(*server);
  *server = nullptr;
  return out;
}

int run_learn(Invocation &inv) {
  gboolean junk = FALSE, clean = FALSE, unlearn = FALSE, force = FALSE;
  gchar *server_text = nullptr;
  std::vector<std::string> operands;
  SourceFormat source_format;
  int status = parse_sources(
      inv,
      {
          {"junk", 'j', 0, G_OPTION_ARG_NONE, &junk,
           "The messages are junk (spam)", nullptr},
          {"clean", 'c', 0, G_OPTION_ARG_NONE, &clean,
           "The messages are clean (not spam)", nullptr},
          {"unlearn", 'u', 0, G_OPTION_ARG_NONE, &unlearn,
           "Take messages learned before out of the database again", nullptr},
          {"force", 'f', 0, G_OPTION_ARG_NONE, &force,
           "Learn or unlearn whatever the ledger of learned messages says",
           nullptr},
          server_option(&server_text),
      },
      &operands, &source_format);
  // Taken before status is checked, so that the option's text is freed on a failed parse too.
  std::string server = take_server(&server_text);
  if (status != 0) return status;
  // Equal means both or neither were given.
  if (junk == clean) return inv.usage_error("give either --junk or --clean");
  // A bad address is refused before any message is read, rather than being treated later as a
  // service that does not answer.
  if (std::string why; !server.empty() && !service_address_valid(server, &why))
    return inv.usage_error("--server: " + why);

  LedgerRequest request;
  request.kind = unlearn ? LedgerRequest::kUnlearn : LedgerRequest::kLearn;
  request.junk = junk;
  request.force = force;
  return run_with_ledger(inv, operands, source_format, request, server);
}
