#include "filter/bayes-learn-filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "filter/bayes-db.h"
#include "filter/bayes-private.h"
#include "filter/bayes-tokens.h"
#include "filter/filter-debug.h"
#include "kvs/data-dir.h"
#include "kvs/journal.h"
#include "kvs/kvs.h"

namespace {

int learn_junk(XFilter *f, XMessageData *m, XFilterResult *r) {
  return xfilter_bayes_learn(f, m, r, true, true);
}
int learn_clean(XFilter *f, XMessageData *m, XFilterResult *r) {
  return xfilter_bayes_learn(f, m, r, false, true);
}
int unlearn_junk(XFilter *f, XMessageData *m, XFilterResult *r) {
  return xfilter_bayes_learn(f, m, r, true, false);
}
int unlearn_clean(XFilter *f, XMessageData *m, XFilterResult *r) {
  return xfilter_bayes_learn(f, m, r, false, false);
}

XFilter *learn_filter_new(const char *name, XFilterFunc func) {
  XFilter *filter = xfilter_new(XF_CONTENT, name);
  xfilter_set_content_filter_func(filter, func);
  return filter;
}

}  // namespace

namespace {

// A table and the change it makes: learned into (is_learn) or unlearned
// from the junk (is_junk) or clean database.
struct Piece {
  const XFilterBayesTokens *table;
  XFilterBayesChange change;
  // The record written with the message, on its first piece only.
  const XFilterKVSRecordChange *record = nullptr;
};

bool same_change(const XFilterBayesChange &a, const XFilterBayesChange &b) {
  return a.is_junk == b.is_junk && a.is_learn == b.is_learn;
}

XFilterKVS *store_for(bool is_junk) {
  const BayesState &state = bayes_state();
  return is_junk ? state.junk_kvs : state.clean_kvs;
}

// One run of pieces that make the same change: its table (one entry per
// token), the count changes made of it, and what became of each.
struct Run {
  XFilterBayesChange change;
  size_t pieces;                    // how many messages it holds
  const XFilterBayesTokens *table;  // a piece's own, or gathered
  XFilterBayesTokens gathered;
  std::vector<XFilterKVSCountChange> changes;
  std::vector<XFilterKVSChangeResult> results;
};

// Sets the counters as the runs leave them; called once the runs are in
// the stores, before status.dat is written.
void count_runs(const std::vector<Run> &runs,
                const std::vector<XFilterKVSCountRun> &applied) {
  BayesState &state = bayes_state();
  for (size_t r = 0; r < runs.size(); r++) {
    const XFilterBayesChange &change = runs[r].change;
    int &words_sum =
        change.is_junk ? state.junk_words_sum : state.clean_words_sum;
    int &learn_count =
        change.is_junk ? state.junk_learn_count : state.clean_learn_count;
    // An engine that keeps the counters counted them in the same step.
    if (applied[r].counted) {
      words_sum = applied[r].counters.words;
      learn_count = applied[r].counters.messages;
      continue;
    }
    for (size_t i = 0; i < runs[r].pieces; i++) {
      if (change.is_learn) {
        if (learn_count < G_MAXINT) learn_count++;
      } else if (learn_count > 0) {
        learn_count--;
      }
    }
    // Counts wrap like the 32-bit integers they are stored as.
    words_sum = change.is_learn
                    ? static_cast<int>(static_cast<unsigned int>(words_sum) +
                                       applied[r].total)
                    : applied[r].sum;
  }
}

// A record that is not a count is left alone with a warning.
void warn_not_counts(const std::vector<XFilterKVSCountRun> &applied) {
  for (const XFilterKVSCountRun &a : applied)
    for (size_t i = 0; i < a.n_changes; i++)
      if (a.results[i] == XFILTER_KVS_CHANGE_NOT_COUNT)
        g_warning("database update error");
}

struct Commit {
  const std::vector<Run> *runs;
  const std::vector<XFilterKVSCountRun> *applied;
  BayesState saved;
};

// Writes the new counters; on failure memory keeps the old ones, as
// status.dat does.
int commit_counters(void *data) {
  auto *c = static_cast<Commit *>(data);
  warn_not_counts(*c->applied);
  count_runs(*c->runs, *c->applied);
  if (xfilter_bayes_write_status() == 0) return 0;
  BayesState &state = bayes_state();
  state.junk_words_sum = c->saved.junk_words_sum;
  state.clean_words_sum = c->saved.clean_words_sum;
  state.junk_learn_count = c->saved.junk_learn_count;
  state.clean_learn_count = c->saved.clean_learn_count;
  return -1;
}

// Applies the pieces (in order; consecutive pieces that make the same
// change are applied as one table) to the stores as one step through the
// store's batched apply, updates the counters and rewrites status.dat
// once. On any failure everything it changed is put back and it returns
// false.
// What became of a step.
enum class Step {
  kLearned,
  kFailed,
  kConflict,  // a record was not as expected: nothing changed
};

Step learn_step(const std::vector<Piece> &pieces) {
  // Each run's table may be its own gathered one: the runs never move.
  std::vector<Run> runs;
  runs.reserve(pieces.size());
  for (size_t first = 0; first < pieces.size();) {
    const XFilterBayesChange change = pieces[first].change;
    size_t end = first + 1;
    while (end < pieces.size() && same_change(pieces[end].change, change))
      end++;
    if (store_for(change.is_junk) == nullptr) {
      g_warning("xfilter_bayes_learn: Cannot open database");
      return Step::kFailed;
    }
    runs.push_back({change, end - first, pieces[first].table, {}, {}, {}});
    Run &run = runs.back();
    // One message's table is applied as it is: its order is the order of
    // the writes, which a gathered copy would change.
    if (end - first > 1) {
      for (size_t i = first; i < end; i++)
        for (const auto &[token, count] : *pieces[i].table)
          run.gathered[token] += count;
      run.table = &run.gathered;
    }
    first = end;
  }
  std::vector<XFilterKVSCountRun> applied;
  for (Run &run : runs) {
    run.changes.reserve(run.table->size());
    for (const auto &[token, count] : *run.table)
      run.changes.push_back({token.c_str(), count});
    run.results.assign(run.changes.size(), XFILTER_KVS_CHANGE_NONE);
    XFilterKVSCountRun a = {store_for(run.change.is_junk), run.changes.data(),
                            run.changes.size(), run.change.is_learn,
                            !run.change.is_learn};
    a.messages = static_cast<int>(run.pieces);
    a.results = run.results.data();
    applied.push_back(a);
  }
  std::vector<XFilterKVSRecordChange> records;
  for (const Piece &p : pieces)
    if (p.record != nullptr) records.push_back(*p.record);
  // status.dat is journaled with the records, in one write to the journal.
  xfilter_kvs_journal_note_file(kStatusFileName);
  Commit commit = {&runs, &applied, bayes_state()};
  int ret =
      xfilter_kvs_apply_changes(applied.data(), applied.size(), records.data(),
                                records.size(), commit_counters, &commit);
  if (ret == -1) {
    // A write or a recount failed, and the whole step was taken back; or
    // the journal could not be written, and nothing was changed.
    warn_not_counts(applied);
    if (const char *why = xfilter_kvs_journal_error())
      fprintf(stderr, "%s\n", why);
    else if (bayes_state().counters_in_store)
      g_warning(
          "database update error: %s",
          xfilter_kvs_last_error(applied.empty() ? nullptr : applied[0].kvs));
    else
      g_warning("database update error");
  }
  if (ret == -3) return Step::kConflict;
  return ret == 0 ? Step::kLearned : Step::kFailed;
}

// learn_step() with what it reports on standard error held back (the
// failure of a whole batch is reported by the message that fails when the
// batch is learned again one by one). Debug output is never held back.
Step quietly(const std::vector<Piece> &pieces) {
  if (xfilter_get_debug_mode()) return learn_step(pieces);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  if (null >= 0) close(null);
  Step step = learn_step(pieces);
  fflush(stderr);
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  return step;
}

// One message gathered in a batch: its table and the changes it makes.
struct BatchMessage {
  XFilterBayesTokens table;
  std::vector<XFilterBayesChange> changes;
  bool has_record = false;
  XFilterKVSRecordChange record = {};
};

// Messages learned in a batch and not yet applied.
struct Batch {
  bool active = false;
  std::vector<BatchMessage> messages;
  size_t entries = 0;  // token entries in all the tables
};

Batch &batch() {
  static Batch b;
  return b;
}

void add_pieces(const BatchMessage &m, std::vector<Piece> *pieces) {
  for (size_t i = 0; i < m.changes.size(); i++)
    pieces->push_back(
        {&m.table, m.changes[i], i == 0 && m.has_record ? &m.record : nullptr});
}

}  // namespace

int xfilter_bayes_learn(XFilter *, XMessageData *msgdata, XFilterResult *result,
                        bool is_junk, bool is_learn) {
  if (int status =
          xfilter_check_text_input("xfilter_bayes_learn", msgdata, result))
    return status;

  // A batch is gathered with the databases closed, between holds of their
  // lock; they need to be open when it is committed.
  const XFilterBayesChange change = {is_junk, is_learn};
  if (batch().active) {
    xfilter_debug_print("%slearning %s message\n", is_learn ? "" : "un",
                        is_junk ? "junk" : "clean");
    xfilter_bayes_batch_add(msgdata, &change, 1);
    xfilter_result_set_status(result, XF_NO_VERDICT);
    return XF_NO_VERDICT;
  }

  if (store_for(is_junk) == nullptr) {
    g_warning("xfilter_bayes_learn: Cannot open database");
    xfilter_result_set_status(result, XF_ERROR);
    return XF_ERROR;
  }

  xfilter_debug_print("%slearning %s message\n", is_learn ? "" : "un",
                      is_junk ? "junk" : "clean");

  XFilterBayesTokens table = xfilter_bayes_collect_tokens(msgdata);
  if (learn_step({{&table, change}}) != Step::kLearned) {
    xfilter_result_set_status(result, XF_ERROR);
    return XF_ERROR;
  }
  xfilter_result_set_status(result, XF_NO_VERDICT);
  return XF_NO_VERDICT;
}

void xfilter_bayes_batch_begin(void) {
  batch().active = true;
  xfilter_bayes_token_pool_use(true);
}

void xfilter_bayes_batch_add(XMessageData *msgdata,
                             const XFilterBayesChange *changes, size_t n) {
  xfilter_bayes_batch_add_with(msgdata, changes, n, nullptr);
}

void xfilter_bayes_batch_add_with(XMessageData *msgdata,
                                  const XFilterBayesChange *changes, size_t n,
                                  const XFilterKVSRecordChange *record) {
  Batch &b = batch();
  b.messages.push_back({xfilter_bayes_collect_tokens(msgdata),
                        std::vector<XFilterBayesChange>(changes, changes + n)});
  if (record != nullptr) {
    b.messages.back().has_record = true;
    b.messages.back().record = *record;
  }
  b.entries += b.messages.back().table.size();
}

size_t xfilter_bayes_batch_size(void) { return batch().messages.size(); }

size_t xfilter_bayes_batch_entries(void) { return batch().entries; }

namespace {

// Commits the batch; when it fails as one step, learns its messages one at
// a time, each committed, noting in *failed each that fails (which reports
// its failure as a message learned alone does), up to the first failure
// unless all is set.
int commit_batch(std::vector<size_t> *failed, bool all) {
  Batch &b = batch();
  std::vector<BatchMessage> messages;
  messages.swap(b.messages);
  b.entries = 0;
  if (messages.empty()) return 0;
  std::vector<Piece> pieces;
  for (const BatchMessage &m : messages) add_pieces(m, &pieces);
  if (messages.size() == 1) {
    Step step = learn_step(pieces);
    if (step == Step::kLearned) return 0;
    if (step == Step::kConflict) return -3;
    failed->push_back(0);
    return -1;
  }
  Step step = quietly(pieces);
  if (step == Step::kLearned) return 0;
  // Decided on a ledger another learner changed since: nothing was
  // learned, and the caller decides again.
  if (step == Step::kConflict) return -3;
  // A server out of reach takes no message either: each would only fail
  // again, and the caller tells it once.
  if (xfilter_kvs_unreachable(bayes_state().junk_kvs)) {
    for (size_t i = 0; i < messages.size() && (all || i == 0); i++)
      failed->push_back(i);
    return -1;
  }
  for (size_t i = 0; i < messages.size(); i++) {
    std::vector<Piece> one;
    add_pieces(messages[i], &one);
    if (learn_step(one) == Step::kLearned) continue;
    failed->push_back(i);
    if (!all) break;
  }
  return failed->empty() ? 0 : -1;
}

}  // namespace

int xfilter_bayes_batch_commit(size_t *failed) {
  std::vector<size_t> failures;
  int result = commit_batch(&failures, false);
  if (result == 0 || result == -3) return result;
  if (failed != nullptr) *failed = failures.front();
  return -1;
}

int xfilter_bayes_batch_commit_each(std::vector<size_t> *failed) {
  failed->clear();
  return commit_batch(failed, true);
}

void xfilter_bayes_batch_end(void) {
  Batch &b = batch();
  b.active = false;
  xfilter_bayes_token_pool_use(false);
  b.messages.clear();
  b.entries = 0;
}

XFilter *xfilter_bayes_learn_junk_filter_new(void) {
  return learn_filter_new("bayes-learn-junk", learn_junk);
}

XFilter *xfilter_bayes_learn_clean_filter_new(void) {
  return learn_filter_new("bayes-learn-clean", learn_clean);
}

XFilter *xfilter_bayes_unlearn_junk_filter_new(void) {
  return learn_filter_new("bayes-unlearn-junk", unlearn_junk);
}

XFilter *xfilter_bayes_unlearn_clean_filter_new(void) {
  return learn_filter_new("bayes-unlearn-clean", unlearn_clean);
}
