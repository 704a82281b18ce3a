#include "brenvok/driver.h"

#include <glib.h>

#include <cstdio>
#include <string>

#include "brenvok/chains.h"
#include "brenvok/options.h"
#include "charset/charset-names.h"
#include "filter/bayes-db.h"
#include "filter/bayes-learn-filter.h"
#include "filter/bayes-status.h"
#include "filter/filter-manager.h"
#include "kvs/data-dir.h"
#include "kvs/kvs.h"
#include "kvs/store-config.h"
#include "store/care.h"
#include "store/learning.h"
#include "store/store.h"
#include "util/termination.h"

namespace {

void print_usage() {
  printf(
      "Brenvok (tentative name) version 0.2\n"
      "\n"
      "Usage: brenvok [options] message [message ...]\n"
      "\n"
      "Options:\n"
      "  -j  learn junk (spam) messages\n"
      "  -c  learn clean (non-spam) messages\n"
      "  -J  unlearn junk (spam) messages\n"
      "  -C  unlearn clean (non-spam) messages\n"
      "  -t  classify messages\n"
      "  -v  show verbose messages\n"
      "  -d  show debug messages\n"
      "  -h  print this help message\n"
      "\n"
      "  -E <engine_name>\n"
      "      Specify key-value store engine (show below)\n"
      "\n"
      "Return values:\n"
      "  0   junk (spam)\n"
      "  1   clean (non-spam)\n"
      "  2   uncertain\n"
      "  127 other errors\n"
      "\n");
  printf("Database will be created at %s/*.db\n", xfilter_utils_get_data_dir());
  printf(
      "\n"
      "Available key-value stores:\n"
      "  QDBM\n");
}

const char *or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// Debug dump of the data the last content filter produced.
void print_message_data(XMessageData *msgdata) {
  if (msgdata == nullptr) return;
  static const struct {
    int index;
    const char *format;
  } kAttributes[] = {
      {XMD_FROM, "from: %s\n"},
      {XMD_TO, "to: %s\n"},
      {XMD_CC, "cc: %s\n"},
      {XMD_SUBJECT, "subject: %s\n"},
  };
  printf("\n");
  for (const auto &a : kAttributes) {
    const char *value = xfilter_message_data_get_attribute(msgdata, a.index);
    if (value != nullptr) printf(a.format, value);
  }
  printf("content: %s\n", or_null(xfilter_message_data_get_content(msgdata)));
}

// Runs the chain of the mode over one message file; returns the result.
XFilterResultPtr run_chain(Mode mode, const char *path, bool verbose) {
  XFilterManagerPtr mgr(xfilter_manager_new());
  xfilter_manager_add_filters(mgr.get(), chain_for_mode(mode));
  XMessageDataPtr msgdata(
      xfilter_message_data_read_file(path, "message/rfc822"));
  XFilterResultPtr result(xfilter_manager_run(mgr.get(), msgdata.get()));
  if (verbose) xfilter_result_print(result.get());
  return result;
}

// Classifies one file, prints its verdict line and returns its exit status.
int classify_file(const char *path, const Options &options) {
  if (options.verbose) printf("testing message file: %s\n", path);
  XFilterResultPtr result = run_chain(Mode::kClassify, path, options.verbose);

  int status = xfilter_result_get_status(result.get());
  double prob = xfilter_result_get_probability(result.get());
  int exit_status;
  switch (status) {
    case XF_JUNK:
      printf("%s: This is a junk mail (prob: %f)\n", path, prob);
      exit_status = kExitJunk;
      break;
    case XF_UNCERTAIN:
      printf("%s: This mail could not be classified (prob: %f)\n", path, prob);
      exit_status = kExitUncertain;
      break;
    case XF_TYPE_ERROR:
    case XF_ERROR:
      printf("%s: Error on testing mail\n", path);
      exit_status = kExitError;
      break;
    default:
      printf("%s: This is a clean mail (prob: %f)\n", path, prob);
      exit_status = kExitClean;
      break;
  }

  if (options.debug)
    print_message_data(xfilter_result_get_message_data(result.get()));
  return exit_status;
}

void report_learn_error(const std::string &path) {
  fflush(stdout);  // keep the order of earlier verbose lines
  fprintf(stderr, "%s: Error on learning mail\n", path.c_str());
}

// Learns or unlearns one file (in a batch: gathers it). Returns true when
// it is taken; prints nothing on failure.
bool learn_file(const char *path, const Options &options) {
  if (options.verbose) printf("learning message file: %s\n", path);
  XFilterResultPtr result = run_chain(options.mode, path, options.verbose);
  int status = xfilter_result_get_status(result.get());
  if (options.debug)
    print_message_data(xfilter_result_get_message_data(result.get()));
  return status != XF_TYPE_ERROR && status != XF_ERROR;
}

// A run over many messages learns them in batches, sized by LearnPace so
// that each holds the databases' lock briefly, and committed earlier when
// their token tables hold this many entries, so that a batch of large
// messages keeps its memory bounded.
constexpr size_t kBatchEntries = 1 << 20;

void rebuild_grown_databases(const char *data_dir);

// Commits the messages gathered from the files in *pending, holding the
// databases open (and locked) only while it does, so that other runs can
// use them between batches. Returns true when all are learned; false after
// the error line of the first that is not (those before it are learned),
// or after the initialization error when the databases cannot be opened.
bool commit_batch(const char *data_dir, std::vector<std::string> *pending,
                  LearnPace *pace) {
  std::vector<std::string> files;
  files.swap(*pending);
  if (files.empty()) return true;
  pace->wait_turn();
  if (!xfilter_bayes_db_is_open() && xfilter_bayes_db_init(data_dir) < 0) {
    fflush(stdout);
    fprintf(stderr, "Database initialization error.\n");
    return false;
  }
  const gint64 held_from = g_get_monotonic_time();
  size_t failed = 0;
  bool ok = xfilter_bayes_batch_commit(&failed) == 0;
  if (!ok) report_learn_error(files[failed]);
  rebuild_grown_databases(data_dir);
  // A batch whose databases do not close cleanly may not be on disk.
  if (xfilter_bayes_db_done() != 0) ok = false;
  pace->took(files.size(), g_get_monotonic_time() - held_from);
  return ok;
}

// The learning loop: stops at the first file that fails, after learning
// every file before it. Returns 0 or 127 (2 without files) and counts the
// files in *count.
int learn_files(const char *data_dir, const Options &options, int *count) {
  if (options.files.empty()) return kExitUncertain;
  // One message (the delivery case) is committed at once, as it comes.
  bool batched = options.files.size() > 1;
  if (batched) {
    xfilter_bayes_batch_begin();
    // The messages are read with the databases closed.
    if (xfilter_bayes_db_done() != 0) return kExitError;
  }
  LearnPace pace;
  std::vector<std::string> pending;
  bool ok = true;
  for (const std::string &file : options.files) {
    // A termination signal ends the run between messages; what is gathered
    // is still committed below.
    if (termination_signal() != 0) break;
    bool taken = learn_file(file.c_str(), options);
    ++*count;
    if (!taken) {
      // Those before it are learned first, as one by one they would be.
      if (!batched || commit_batch(data_dir, &pending, &pace))
        report_learn_error(file);
      ok = false;
      break;
    }
    if (!batched) continue;
    pending.push_back(file);
    bool full = pending.size() >= pace.limit() ||
                xfilter_bayes_batch_entries() >= kBatchEntries;
    if (full && !commit_batch(data_dir, &pending, &pace)) {
      ok = false;
      break;
    }
  }
  if (ok && batched && !commit_batch(data_dir, &pending, &pace)) ok = false;
  if (batched) xfilter_bayes_batch_end();
  return ok ? kExitJunk : kExitError;
}

// The per-file loop: stops at the first file that fails. Returns the exit
// status of the last file handled and counts the files in *count.
int handle_files(const char *data_dir, const Options &options, int *count) {
  if (options.mode != Mode::kClassify)
    return learn_files(data_dir, options, count);
  int exit_status = kExitUncertain;
  for (const std::string &file : options.files) {
    // A termination signal ends the run between messages, never inside one.
    if (termination_signal() != 0) break;
    exit_status = classify_file(file.c_str(), options);
    ++*count;
    if (exit_status == kExitError) break;
  }
  return exit_status;
}

// A database that learning grew past its buckets is rebuilt with buckets
// for its records before the locks go (store/care.h). The messages are
// learned either way; a rebuild that fails leaves the database as it was.
void rebuild_grown_databases(const char *data_dir) {
  if (!xfilter_bayes_db_is_open()) return;
  std::string report;
  StoreFailure grown =
      store_grow_buckets(StoreFiles(data_dir), xfilter_bayes_db_junk_store(),
                         xfilter_bayes_db_clean_store(), &report);
  if (!grown.ok()) g_warning("%s", grown.message.c_str());
}

}  // namespace

int brenvok_main(int argc, char **argv) {
  conv_set_locale_from_environment();

  Options options = parse_options(argc, argv);
  if (options.debug) xfilter_set_debug_mode(1);
  switch (options.action) {
    case Action::kUsageSuccess:
      print_usage();
      return kExitJunk;
    case Action::kUsageFailure:
      print_usage();
      return kExitClean;
    case Action::kRun:
      break;
  }

  if (options.engine_given && !xfilter_kvs_engine_known(options.engine)) {
    fprintf(stderr, "Engine '%s' not supported.\n", options.engine.c_str());
    return kExitError;
  }
  // From here on a termination signal lets the store operation in progress
  // finish and the databases close before the program ends by that signal.
  termination_signals_install();
  const char *data_dir = xfilter_utils_get_data_dir();
  // Without -E the data directory's store.conf may name the engine, and
  // says where a store on a server is.
  store_set_engine(options.engine_given ? options.engine : "");
  if (StoreFailure chosen = store_select_engine(data_dir); !chosen.ok()) {
    fprintf(stderr, "%s\n", chosen.message.c_str());
    fprintf(stderr, "Database initialization error.\n");
    return kExitError;
  }
  if (options.verbose)
    printf("engine %s has been selected\n", options.engine_given
                                                ? options.engine.c_str()
                                                : store_engine_name().c_str());

  xfilter_utils_prepare_data_dir(data_dir);

  bool learning =
      options.mode != Mode::kClassify && options.mode != Mode::kStatusReport;
  int initialized = xfilter_bayes_db_init(data_dir);
  // A status.dat that holds no counters is read as all zero; learning would
  // replace it, so a learning run stops before it changes anything.
  XFilterBayesDbProblem problem = xfilter_bayes_db_problem();
  if (initialized < 0 || (learning && problem.status_file)) {
    if (initialized == 0) xfilter_bayes_db_done();
    termination_finish();  // interrupted while waiting for the lock
    fflush(stdout);
    if (!problem.path.empty())
      fprintf(stderr, "%s\n", problem.message().c_str());
    else if (store_engine_shared() && *xfilter_kvs_engine_last_error())
      fprintf(stderr, "%s\n", xfilter_kvs_engine_last_error());
    fprintf(stderr, "Database initialization error.\n");
    return kExitError;
  }

  int exit_status = kExitUncertain;
  int count = 0;
  if (options.mode == Mode::kStatusReport)
    exit_status = xfilter_bayes_print_status(options.verbose ? 1 : 0);
  else
    exit_status = handle_files(data_dir, options, &count);

  if (learning && count > 0 && !store_engine_shared())
    rebuild_grown_databases(data_dir);
  // A learning run whose databases do not close cleanly may not have its
  // messages on disk: it must not report success.
  if (xfilter_bayes_db_done() != 0 && learning) exit_status = kExitError;
  termination_finish();

  if (options.mode != Mode::kStatusReport && count == 0) {
    fflush(stdout);
    fprintf(stderr, "No input file.\n");
  }
  if (options.verbose) printf("return value: %d\n", exit_status);
  return exit_status;
}
