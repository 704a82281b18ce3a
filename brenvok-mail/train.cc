// train: training on errors over junk and clean sources.
#include <glib.h>
#include <sysexits.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/message-loop.h"
#include "brenvok-mail/message-tokens.h"
#include "brenvok-mail/output.h"
#include "filter/bayes-db.h"
#include "filter/fisher-test-filter.h"
#include "filter/logistic-model.h"
#include "kvs/journal.h"
#include "kvs/kvs-redis.h"
#include "kvs/kvs.h"
#include "store/learning.h"
#include "store/ledger.h"
#include "store/store.h"
#include "store/training.h"
#include "util/termination.h"

namespace {

// Reads the token text of every message of sources into *messages.
LoopTally read_class(char **sources, SourceFormat format, bool junk,
                     bool progress, std::vector<TrainMessage> *messages,
                     std::vector<std::string> *labels) {
  std::vector<std::string> operands;
  for (char **p = sources; p != nullptr && *p != nullptr; p++)
    operands.push_back(*p);
  SourceWalk walk(operands, format, !progress);
  return run_message_loop(walk, progress, [&](SourceMessage &msg) {
    std::string why;
    XMessageDataPtr tokens = message_tokens(msg.bytes, &why);
    if (tokens == nullptr) {
      fprintf(stderr, "brenvok-mail: %s: %s\n", msg.label.c_str(), why.c_str());
      return EX_DATAERR;
    }
    std::vector<uint32_t> buckets = logistic_buckets(tokens.get(), msg.bytes);
    messages->push_back({std::move(tokens), junk, std::move(buckets)});
    labels->push_back(msg.label);
    return 0;
  });
}

// The probability of junk by method, in *prob, with the classifier's
// status.
int classify_by(const std::string &method, const TrainMessage &m,
                const LogisticBatch *batch, double *prob) {
  if (method == "designed")
    return train_classify_designed(m.tokens.get(), prob);
  if (method == "fisher") {
    FisherScore score;
    int status =
        fisher_score_message(m.tokens.get(), FisherParams{}, false, &score);
    *prob = score.probability;
    return status;
  }
  // The model as this training has left it so far.
  *prob = 0.5;
  if (batch == nullptr || batch->junk_learned() == 0 ||
      batch->clean_learned() == 0)
    return XF_UNCERTAIN;
  *prob = logistic_sigmoid(logistic_z(*batch, m.buckets));
  return XF_UNCERTAIN;
}

}  // namespace

int run_train(Invocation &inv) {
  gchar **junk = nullptr, **clean = nullptr, **formats = nullptr;
  gchar *method_text = nullptr;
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
      {"method", 0, 0, G_OPTION_ARG_STRING, &method_text,
       "Learn what METHOD gets wrong or is not sure of: designed (brenvok's "
       "own, the default), fisher or logistic",
       "METHOD"},
      kOptionEnd,
  };
  std::vector<std::string> operands;
  int status = inv.parse(entries, &operands);
  SourceFormat source_format = SourceFormat::kAuto;
  std::string error;
  if (status == 0 &&
      !parse_format_values(formats, &source_format, nullptr, &error))
    status = inv.usage_error(error);
  if (status == 0 && !operands.empty())
    status = inv.usage_error(
        "sources are given with --junk and --clean, not '" + operands[0] + "'");
  if (status == 0 && (junk == nullptr || clean == nullptr))
    status = inv.usage_error("give both --junk=SOURCE and --clean=SOURCE");
  if (status == 0 && !(margin >= 0 && margin < 0.1))
    status = inv.usage_error("--margin must be at least 0 and below 0.1");
  if (status == 0 && passes < 1)
    status = inv.usage_error("--passes must be at least 1");
  std::string method = method_text != nullptr ? method_text : "designed";
  g_free(method_text);
  if (status == 0 && method != "designed" && method != "fisher" &&
      method != "logistic")
    status = inv.usage_error("--method: unknown method '" + method +
                             "' (designed, fisher or logistic)");
  auto free_all = [&] {
    g_strfreev(junk);
    g_strfreev(clean);
    g_strfreev(formats);
  };
  if (status != 0) {
    free_all();
    return status;
  }

  termination_signals_install();
  // Reading the messages needs the data directory's tmp/ before the store
  // is opened.
  prepare_data_dir(inv.global().data_dir, StoreAccess::kWrite);
  const bool progress = !inv.global().quiet;
  std::vector<TrainMessage> messages;
  std::vector<std::string> labels;  // of each message, for its errors
  LoopTally junk_read =
      read_class(junk, source_format, true, progress, &messages, &labels);
  LoopTally clean_read =
      read_class(clean, source_format, false, progress, &messages, &labels);
  free_all();
  long unreadable = junk_read.failed + clean_read.failed;
  if (junk_read.interrupted || clean_read.interrupted) return EX_TEMPFAIL;

  if (int opened = inv.open_store()) return opened;
  Store &store = inv.store();

  // The logistic model learns what the counts learn, in the same
  // transaction: its changes are gathered while the store is held, and
  // journaled and written before it is let go.
  //
  // On a server each message learned is a step of its own, and its change
  // of the model goes in that step: the model is kept in memory (read
  // again when the store is held again and model_revision has moved),
  // each message's changed cells and header are staged before its step,
  // checked there against the revision they were decided on, and laid
  // over the model in memory once the step has written them. A step
  // refused because another learner changed the ledger or the model
  // meanwhile is decided again on the model read anew.
  const bool shared = store_engine_shared();
  const std::string where =
      shared ? store_engine_where(store.files().dir) : std::string();
  LogisticModel model;
  std::unique_ptr<LogisticBatch> batch;
  long long model_revision = -1;  // on a server: the one model is at
  StoreFailure model_failure;
  auto server_failure = [&] {
    std::string why = xfilter_kvs_engine_last_error();
    model_failure = xfilter_kvs_unreachable(xfilter_bayes_db_junk_store())
                        ? StoreFailure{StoreError::kUnavailable,
                                       "the store cannot be reached: " + why}
                        : StoreFailure{StoreError::kIo, why};
    return false;
  };
  // The server's model in memory, read unless model_revision says it is
  // the one held already.
  auto read_server_model = [&] {
    long long revision = 0;
    if (model_revision >= 0) {
      if (xfilter_kvs_redis_model_revision(&revision) != 0)
        return server_failure();
      if (revision == model_revision) return true;
    }
    std::string bytes, why;
    if (xfilter_kvs_redis_model_read(&bytes, &revision) != 0)
      return server_failure();
    model_revision = -1;
    if (!model.open_bytes(std::move(bytes), where + ", model", &why)) {
      model_failure = {StoreError::kIo, why};
      return false;
    }
    model_revision = revision;
    return true;
  };
  // While it holds the store, train holds the model's lease as well, so
  // that learners on other hosts take turns with it instead of having
  // their batches decided again after each of its steps (a lease not
  // taken in time is gone without: model_revision keeps the model whole).
  auto release_lease = [&] {
    if (shared) xfilter_kvs_redis_model_release();
  };
  auto open_model = [&] {
    batch.reset();
    if (shared) {
      (void)xfilter_kvs_redis_model_lease(kModelLeaseWait, kModelLeaseMs);
      if (!read_server_model()) {
        release_lease();
        return false;
      }
    } else if (std::string why;
               !model.open(store.files().model, true, &why, false)) {
      model_failure = {StoreError::kIo, why};
      return false;
    }
    // On a server the batch stays empty: a view of the model in memory.
    batch = std::make_unique<LogisticBatch>(&model);
    return true;
  };
  // Writes what the batch learned; false leaves the transaction to be
  // taken back by the next opener.
  auto write_model = [&] {
    if (batch == nullptr || batch->empty()) return true;
    std::string why;
    bool ok = model.cells() != nullptr ||
              model.open(store.files().model, true, &why, true);
    ok = ok && batch->journal(&why) && batch->write(&why);
    batch.reset();
    if (!ok) {
      model_failure = {StoreError::kIo, why};
      xfilter_kvs_journal_keep();
    }
    return ok;
  };
  if (!open_model()) {
    (void)store.close();
    return inv.fail(model_failure);
  }

  TrainOptions options;
  options.margin = margin;
  options.max_passes = passes;
  // A store on a server that went out of reach learns nothing more: the
  // training stops, and tells it once.
  StoreFailure lost;
  size_t lost_with = messages.size();  // the message it failed
  auto note_lost = [&](const TrainMessage &m) {
    if (shared && lost.ok() &&
        xfilter_kvs_unreachable(xfilter_bayes_db_junk_store())) {
      lost = {StoreError::kUnavailable,
              std::string("the store cannot be reached: ") +
                  xfilter_kvs_engine_last_error()};
      lost_with = static_cast<size_t>(&m - messages.data());
    }
  };
  if (method != "designed" || shared)
    options.classify = [&](const TrainMessage &m, double *prob) {
      int status = classify_by(method, m, batch.get(), prob);
      if (status == XF_ERROR) note_lost(m);
      return status;
    };
  // A message's change of the server's model, staged for its step.
  struct StepChange {
    std::vector<std::pair<uint64_t, std::string> > writes;
    uint64_t junk = 0, clean = 0;
  } step_change;
  if (shared)
    options.step = [&](const TrainMessage &m) {
      LedgerStepHook hook;
      hook.before = [&, message = &m](
                        const std::vector<XFilterBayesChange> &changes,
                        int attempt) {
        xfilter_kvs_redis_model_unstage();
        if (attempt > 0 && !read_server_model()) {
          if (model_failure.code == StoreError::kUnavailable && lost.ok()) {
            lost = model_failure;
            lost_with = static_cast<size_t>(message - messages.data());
          }
          return false;
        }
        LogisticBatch change(&model);
        for (const XFilterBayesChange &c : changes)
          change.apply(message->buckets, c.is_junk, c.is_learn);
        step_change = {change.cell_writes(), change.junk_learned(),
                       change.clean_learned()};
        xfilter_kvs_redis_model_stage(step_change.writes, logistic_model_size(),
                                      model_revision);
        return true;
      };
      hook.after = [&, message = &m](int result) {
        bool written = result == 0 && xfilter_kvs_redis_model_written();
        xfilter_kvs_redis_model_unstage();
        if (result == -1) note_lost(*message);
        if (!written) return;
        // The step wrote the change: the model in memory is the server's
        // again, one revision on.
        std::string why;
        for (const auto &[offset, bytes] : step_change.writes)
          (void)model.write(offset, bytes, &why);
        (void)model.set_counts(step_change.junk, step_change.clean, &why);
        (void)model.take_writes();
        model_revision++;
        batch = std::make_unique<LogisticBatch>(&model);
      };
      return hook;
    };
  options.learned = [&](const TrainMessage &m,
                        const std::vector<XFilterBayesChange> &changes) {
    if (batch == nullptr || shared) return true;
    for (const XFilterBayesChange &c : changes)
      batch->apply(m.buckets, c.is_junk, c.is_learn);
    return true;
  };
  bool synced = true;
  // The store is let go about every kLearnBatchHold, as learn lets it go
  // between batches: what was learned so far is committed, and deliveries
  // classify before the training goes on.
  StoreFailure reopened;
  LearnPace pace;
  gint64 held_from = g_get_monotonic_time();
  size_t since_open = 0;
  options.between = [&] {
    if (!lost.ok()) return false;
    since_open++;
    gint64 held = g_get_monotonic_time() - held_from;
    if (held < kLearnBatchHold) return true;
    if (!write_model()) {
      reopened = model_failure;
      (void)store.close();
      return false;
    }
    release_lease();
    reopened = store.close();
    pace.took(since_open, held);
    if (reopened.ok()) {
      pace.wait_turn();
      reopened =
          inv.open_store_quietly(inv.lock_timeout(inv.command().lock_timeout));
    }
    if (reopened.ok() && !open_model()) {
      reopened = model_failure;
      (void)store.close();
    }
    held_from = g_get_monotonic_time();
    since_open = 0;
    return reopened.ok();
  };
  const bool quiet = inv.global().quiet;
  std::set<size_t> told;
  std::vector<TrainPass> done = train_on_errors(
      messages, options, &store.ledger(), ledger_today(),
      [&] {
        synced = store.sync().ok() && synced;
        return synced;
      },
      [&](const TrainPass &p) {
        // A message that fails is told once, as learn tells it; those
        // that failed with the store out of reach are told by that.
        for (size_t i : p.failed_messages) {
          if (i == lost_with) continue;
          if (!told.insert(i).second) continue;
          fflush(stdout);
          fprintf(stderr, "brenvok-mail: %s: cannot learn this message\n",
                  labels[i].c_str());
        }
        if (quiet) return;
        printf("pass %d: learned %d of %zu messages (%d junk, %d clean)\n",
               p.number, p.junk_learned + p.clean_learned, messages.size(),
               p.junk_learned, p.clean_learned);
        fflush(stdout);
      });

  release_lease();
  StoreFailure closing = reopened;
  if (closing.ok() && !lost.ok()) {
    closing = lost;
    (void)store.close();
  } else if (closing.ok() && !write_model()) {
    closing = model_failure;
    (void)store.close();
  } else if (closing.ok()) {
    closing = store.close();
  }
  if (inv.global().verbose) fputs(store.notes().c_str(), stdout);
  if (closing.ok() && !synced)
    closing = {StoreError::kIo,
               "cannot write the databases in " + inv.global().data_dir};

  long learned = 0, failed = unreadable;
  for (const TrainPass &p : done) {
    learned += p.junk_learned + p.clean_learned;
    failed += p.failed;
  }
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
  if (int written = finish_stdout()) return written;
  if (!closing.ok()) return inv.fail(closing);
  if (!closing.message.empty())
    fprintf(stderr, "brenvok-mail: %s\n", closing.message.c_str());
  if (interrupted) return EX_TEMPFAIL;
  if (failed > 0) return EX_DATAERR;
  return 0;
}
