// learn: learn or unlearn every message of the sources as junk or clean.
#include <sysexits.h>

#include <cstdio>
#include <string>

#include "mailtool/commands.h"
#include "mailtool/message-loop.h"
#include "mailtool/store.h"
#include "mailtool/verdict.h"
#include "util/termination.h"

namespace {

// Changes reach the files at least this often, so that a kill between two
// messages loses little and leaves files that open.
constexpr long kSyncEvery = 100;

// Maps the two switches to one of four chains; for example, junk false with unlearn true gives
// kUnlearnClean.
ChainKind chain_kind(bool junk, bool unlearn) {
  if (junk) return unlearn ? ChainKind::kUnlearnJunk : ChainKind::kLearnJunk;
  return unlearn ? ChainKind::kUnlearnClean : ChainKind::kLearnClean;
}

}  // namespace

// Checks the options, opens the store for writing and sends each message through the chain chosen
// once for the whole run. A message that fails is reported and the databases are still synced and
// closed at the end. A failure to write output or databases takes precedence over the exit status
// of the loop.
int run_learn(Invocation &inv) {
  gboolean junk = FALSE, clean = FALSE, unlearn = FALSE;
  gchar **formats = nullptr;
  const GOptionEntry entries[] = {
      {"junk", 'j', 0, G_OPTION_ARG_NONE, &junk,
       "The messages are junk (spam)", nullptr},
      {"clean", 'c', 0, G_OPTION_ARG_NONE, &clean,
       "The messages are clean (not spam)", nullptr},
      {"unlearn", 'u', 0, G_OPTION_ARG_NONE, &unlearn,
       "Take messages learned before out of the database again", nullptr},
      {"format", 0, 0, G_OPTION_ARG_STRING_ARRAY, &formats,
       "Read sources as FORMAT: auto, file, mbox, maildir, mh or dir",
       "FORMAT"},
      kOptionEnd,
  };
  std::vector<std::string> operands;
  int status = inv.parse(entries, &operands);
  SourceFormat source_format = SourceFormat::kAuto;
  std::string error;
  // The null output format makes names such as "json" an error here. The array is freed right
  // afterwards, before any return, so that no path leaks it.
  if (status == 0 &&
      !parse_format_values(formats, &source_format, nullptr, &error))
    status = inv.usage_error(error);
  g_strfreev(formats);
  if (status != 0) return status;
  // Equal values mean that neither or both were given, and one test catches both.
  if (junk == clean) return inv.usage_error("give either --junk or --clean");

  // Installed before the store is opened, so the handlers are in place while the databases can
  // change.
  termination_signals_install();
  Store store;
  status = store.open(inv.global().data_dir, StoreAccess::kWrite,
                      inv.lock_timeout(kWriteLockTimeout), &error);
  if (status != 0) {
    fprintf(stderr, "brenvok-mail: %s\n", error.c_str());
    return status;
  }

  const ChainKind kind = chain_kind(junk, unlearn);
  const char *done_word = unlearn ? "unlearned" : "learned";
  const char *class_word = junk ? "junk" : "clean";
  MessageFile file;
  SourceWalk walk(operands, source_format);
  long learned = 0;
  LoopTally tally =
      run_message_loop(walk, !inv.global().quiet, [&](SourceMessage &msg) {
        std::string why;
        int result_status = XF_ERROR;
        if (file.set(msg.bytes, &why)) {
          XFilterResultPtr result = run_chain_on(kind, file);
          result_status = xfilter_result_get_status(result.get());
          if (result_status == XF_TYPE_ERROR || result_status == XF_ERROR)
            why = std::string("cannot ") + (unlearn ? "unlearn" : "learn") +
                  " this message";
        }
        // An empty why means success, so each failing step above has to fill it.
        if (!why.empty()) {
          // Pushes out earlier result lines first, so that they keep their place before the error
          // when both streams go to one terminal.
          fflush(stdout);
          fprintf(stderr, "brenvok-mail: %s: %s\n", msg.label.c_str(),
                  why.c_str());
          return EX_DATAERR;
        }
        learned++;
        if (inv.global().verbose)
          printf("%s: %s as %s\n", msg.label.c_str(), done_word, class_word);
        // Failed messages return earlier and do not count: the syncs come after the 100th, 200th
        // and so on learned message.
        if (learned % kSyncEvery == 0) xfilter_bayes_db_sync();
        return 0;
      });

  int closing = xfilter_bayes_db_sync();
  // The store is closed even when the sync failed; either failure leaves closing nonzero.
  closing |= store.close();
  if (!inv.global().quiet)
    printf("%s %ld message%s as %s, %ld failed%s\n", done_word, learned,
           learned == 1 ? "" : "s", class_word, tally.failed,
           tally.interrupted ? ", interrupted" : "");
  if (fflush(stdout) != 0 || ferror(stdout)) return EX_IOERR;
  if (closing != 0) {
    fprintf(stderr, "brenvok-mail: cannot write the databases in %s\n",
            inv.global().data_dir.c_str());
    return EX_IOERR;
  }
  return loop_exit_status(tally, 0);
}
