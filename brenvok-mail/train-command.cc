// train: training on errors over junk and clean sources.
#include <glib.h>
#include <sysexits.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/ledger.h"
#include "brenvok-mail/message-loop.h"
#include "brenvok-mail/message-tokens.h"
#include "brenvok-mail/store-care.h"
#include "brenvok-mail/store.h"
#include "brenvok-mail/train.h"
#include "filter/bayes-db.h"
#include "util/termination.h"

namespace {

// Seconds train waits for the lock unless told otherwise.
constexpr double kTrainLockTimeout = 60;

// Reads the token text of every message of sources into *messages.
LoopTally read_class(char **sources, SourceFormat format, bool junk,
                     bool progress, std::vector<TrainMessage> *messages) {
  std::vector<std::string> operands;
  // The option array ends with a null pointer, and is itself null when the option was not given.
  for (char **p = sources; p != nullptr && *p != nullptr; p++)
    operands.push_back(*p);
  SourceWalk walk(operands, format);
  return run_message_loop(walk, progress, [&](SourceMessage &msg) {
    std::string why;
    XMessageDataPtr tokens = message_tokens(msg.bytes, &why);
    if (tokens == nullptr) {
      fprintf(stderr, "brenvok-mail: %s: %s\n", msg.label.c_str(), why.c_str());
      return EX_DATAERR;
    }
    // The tokens are kept in memory with their class, since training may go over the same messages
    // in several passes.
    messages->push_back({std::move(tokens), junk});
    return 0;
  });
}

}  // namespace

// Checks the options, reads all messages into memory, then opens the store and the ledger and
// trains in passes until it is done or stopped. The exit status reports the gravest result first:
// output or databases that could not be written, then an interruption, then messages that failed.
int run_train(Invocation &inv) {
  gchar **junk = nullptr, **clean = nullptr, **formats = nullptr;
  gdouble margin = 0.05;
  gint passes = 10;
  const GOptionEntry entries[] = {
      {"junk", 'j', 0, G_OPTION_ARG_FILENAME_ARRAY, &junk,
       "Junk (spam) messages to train on; may be given again", "SOURCE"},
      {"clean", 'c', 0, G_OPTION_ARG_FILENAME_ARRAY, &clean,
       "Clean messages to train on; may be given again", "SOURCE"},
      {"margin", 0, 0, G_OPTION_ARG_DOUBLE, &margin,
       "Learn junk unless its probability is above 0.9+M, clean unless below "
       "0.1-M (default 0.05)",
       "M"},
      {"passes", 0, 0, G_OPTION_ARG_INT, &passes,
       "Stop after N passes even when messages still need learning (default "
       "10)",
       "N"},
      {"format", 0, 0, G_OPTION_ARG_STRING_ARRAY, &formats,
       "Read sources as FORMAT: auto, file, mbox, maildir, mh or dir",
       "FORMAT"},
      kOptionEnd,
  };
  std::vector<std::string> operands;
  int status = inv.parse(entries, &operands);
  SourceFormat source_format = SourceFormat::kAuto;
  std::string error;
  // Each check runs only while status is 0, so the first mistake is the one reported, and every
  // path still reaches free_all().
  if (status == 0 &&
      !parse_format_values(formats, &source_format, nullptr, &error))
    status = inv.usage_error(error);
  if (status == 0 && !operands.empty())
    status = inv.usage_error(
        "sources are given with --junk and --clean, not '" + operands[0] + "'");
  if (status == 0 && (junk == nullptr || clean == nullptr))
    status = inv.usage_error("give both --junk=SOURCE and --clean=SOURCE");
  // Written as a negation so that NaN is refused too. A margin of 0.05 gives the limits 0.95 and
  // 0.05; at 0.1 they would be 1 and 0, which no probability could pass.
  if (status == 0 && !(margin >= 0 && margin < 0.1))
    status = inv.usage_error("--margin must be at least 0 and below 0.1");
  if (status == 0 && passes < 1)
    status = inv.usage_error("--passes must be at least 1");
  // g_strfreev() accepts null, so options that were not given need no test.
  auto free_all = [&] {
    g_strfreev(junk);
    g_strfreev(clean);
    g_strfreev(formats);
  };
  if (status != 0) {
    free_all();
    return status;
  }

  // Installed before the reading, which can be long, so that a signal there ends in the
  // interrupted return below.
  termination_signals_install();
  // Reading the messages needs the data directory's tmp/ before the store
  // is opened.
  prepare_data_dir(inv.global().data_dir, StoreAccess::kWrite);
  const bool progress = !inv.global().quiet;
  std::vector<TrainMessage> messages;
  LoopTally junk_read =
      read_class(junk, source_format, true, progress, &messages);
  LoopTally clean_read =
      read_class(clean, source_format, false, progress, &messages);
  // read_class() copied the paths into strings, so the arrays are no longer needed.
  free_all();
  long unreadable = junk_read.failed + clean_read.failed;
  // Nothing has been learned at this point, so stopping here leaves the counts as they were.
  if (junk_read.interrupted || clean_read.interrupted) return EX_TEMPFAIL;

  // Opened only after all messages are read, so the locks are not held during the reading.
  Store store;
  double timeout = inv.lock_timeout(kTrainLockTimeout);
  status =
      store.open(inv.global().data_dir, StoreAccess::kWrite, timeout, &error);
  DepotFile ledger;
  if (status == 0) {
    // The ledger gets the same timeout as the store, so the two waits can add up.
    ledger = DepotFile::open(StoreFiles(inv.global().data_dir).ledger,
                             DepotMode::kCreate, timeout);
    if (!ledger.ok()) {
      error = "cannot open the ledger: " + ledger.error();
      status = ledger.failure() == DepotFailure::kBusy ? EX_TEMPFAIL : EX_IOERR;
    }
  }
  // If only the ledger failed, the store is open here and its destructor closes it.
  if (status != 0) {
    fprintf(stderr, "brenvok-mail: %s\n", error.c_str());
    return status;
  }

  TrainOptions options;
  options.margin = margin;
  options.max_passes = passes;
  bool synced = true;
  const bool quiet = inv.global().quiet;
  std::vector<TrainPass> done = train_on_errors(
      messages, options, &ledger, ledger_today(),
      [&] {
        // synced comes last so that an earlier failure does not keep a later call from syncing;
        // once false it stays false.
        synced = xfilter_bayes_db_sync() == 0 && ledger.sync() && synced;
        return synced;
      },
      [&](const TrainPass &p) {
        if (quiet) return;
        printf("pass %d: learned %d of %zu messages (%d junk, %d clean)\n",
               p.number, p.junk_learned + p.clean_learned, messages.size(),
               p.junk_learned, p.clean_learned);
        // Shows each pass as it ends, even when stdout is a pipe and would be buffered.
        fflush(stdout);
      });

  // Each step runs whatever the ones before it returned, so the store and the ledger are both
  // closed after a failed sync. closing keeps any failure, as -1 stays nonzero under |=.
  int closing = xfilter_bayes_db_sync();
  if (!ledger.sync() || !synced) closing = -1;
  closing |= store.close();
  if (!ledger.close()) closing = -1;

  long learned = 0, failed = unreadable;
  for (const TrainPass &p : done) {
    // Counts learnings, not messages: one message learned in two passes adds 2, so the sum can
    // exceed messages.size().
    learned += p.junk_learned + p.clean_learned;
    failed += p.failed;
  }
  // Passes that learn 40, 3 and 0 messages are settled; with a limit of two passes, the same run
  // would end on 3 and not be.
  bool settled = !done.empty() &&
                 done.back().junk_learned + done.back().clean_learned == 0;
  bool interrupted = termination_signal() != 0;
  if (!quiet)
    printf(
        "trained in %zu pass%s: %ld learnings of %zu messages, %s, %ld "
        "failed%s\n",
        done.size(), done.size() == 1 ? "" : "es", learned, messages.size(),
        settled ? "none left to learn" : "stopped at the pass limit", failed,
        interrupted ? ", interrupted" : "");
  if (fflush(stdout) != 0 || ferror(stdout)) return EX_IOERR;
  if (closing != 0) {
    fprintf(stderr, "brenvok-mail: cannot write the databases in %s\n",
            inv.global().data_dir.c_str());
    return EX_IOERR;
  }
  if (interrupted) return EX_TEMPFAIL;
  // The messages that could be learned are already stored; this status only tells that some were
  // left out.
  if (failed > 0) return EX_DATAERR;
  return 0;
}
