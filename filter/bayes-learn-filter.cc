#include "filter/bayes-learn-filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "filter/bayes-db.h"
#include "filter/bayes-private.h"
#include "filter/bayes-tokens.h"
#include "filter/filter-debug.h"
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

int xfilter_bayes_apply_tokens(XFilterKVS *kvs,
                               const XFilterBayesTokens &tokens, bool is_learn,
                               XFilterBayesJournal *journal,
                               unsigned int *total) {
  size_t first = journal->entries.size();
  unsigned int stored = 0;
  for (const auto &[token, count] : tokens) {
    int old = 0;
    int kind = xfilter_kvs_read_int(kvs, token.c_str(), &old);
    if (kind < 0) {
      // Not a count: no operation would change it, and nothing was written.
      // Its occurrences still count, as a learned token's do.
      g_warning("database update error");
      if (is_learn) stored += static_cast<unsigned int>(count);
      continue;
    }
    if (kind == 0 && !is_learn) continue;  // nothing to take away
    bool had_count = kind > 0;
    journal->entries.push_back({token, had_count, old});
    int ret = xfilter_kvs_change_read_int(kvs, token.c_str(), kind, old, count,
                                          is_learn);
    if (ret < 0) {
      g_warning("database update error");
      XFilterBayesJournal mine;
      mine.entries.assign(journal->entries.begin() + first,
                          journal->entries.end());
      journal->entries.resize(first);
      xfilter_bayes_undo_tokens(kvs, &mine);
      return -1;
    }
    stored += static_cast<unsigned int>(count);
  }
  *total += stored;
  return 0;
}

int xfilter_bayes_undo_tokens(XFilterKVS *kvs, XFilterBayesJournal *journal) {
  int ret = 0;
  for (auto it = journal->entries.rbegin(); it != journal->entries.rend();
       ++it) {
    const char *key = it->token.c_str();
    if (it->had_count) {
      if (xfilter_kvs_put_int(kvs, key, it->count) < 0) ret = -1;
    } else {
      int now;
      if (xfilter_kvs_read_int(kvs, key, &now) != 0 &&
          xfilter_kvs_delete(kvs, key) < 0)
        ret = -1;
    }
  }
  journal->entries.clear();
  return ret;
}

namespace {

// A table and the change it makes: learned into (is_learn) or unlearned
// from the junk (is_junk) or clean database.
struct Piece {
  const XFilterBayesTokens *table;
  XFilterBayesChange change;
};

bool same_change(const XFilterBayesChange &a, const XFilterBayesChange &b) {
  return a.is_junk == b.is_junk && a.is_learn == b.is_learn;
}

XFilterKVS *store_for(bool is_junk) {
  const BayesState &state = bayes_state();
  return is_junk ? state.junk_kvs : state.clean_kvs;
}

// What one run of the pieces changed in its store, to be taken back.
struct Applied {
  XFilterKVS *kvs;
  XFilterBayesJournal journal;
};

void undo_all(std::vector<Applied> *applied) {
  for (auto it = applied->rbegin(); it != applied->rend(); ++it) {
    xfilter_kvs_begin(it->kvs);
    xfilter_bayes_undo_tokens(it->kvs, &it->journal);
    xfilter_kvs_end(it->kvs);
  }
  applied->clear();
}

// Applies the pieces (in order; consecutive pieces that make the same
// change are applied as one table) to the stores as one step, updates the
// counters and rewrites status.dat once. On any failure everything it
// changed is put back and it returns false.
bool learn_step(const std::vector<Piece> &pieces) {
  BayesState &state = bayes_state();
  const BayesState saved = state;
  std::vector<Applied> applied;
  for (size_t first = 0; first < pieces.size();) {
    const XFilterBayesChange change = pieces[first].change;
    size_t end = first + 1;
    while (end < pieces.size() && same_change(pieces[end].change, change))
      end++;
    XFilterKVS *kvs = store_for(change.is_junk);
    if (kvs == nullptr) {
      g_warning("xfilter_bayes_learn: Cannot open database");
      undo_all(&applied);
      return false;
    }
    const XFilterBayesTokens *tokens = pieces[first].table;
    XFilterBayesTokens gathered;  // one entry per token for several messages
    if (end - first > 1) {
      for (size_t i = first; i < end; i++)
        for (const auto &[token, count] : *pieces[i].table)
          gathered[token] += count;
      tokens = &gathered;
    }
    applied.push_back({kvs, {}});
    // Counts wrap like the 32-bit integers they are stored as.
    unsigned int total = 0;
    xfilter_kvs_begin(kvs);
    bool ok = xfilter_bayes_apply_tokens(kvs, *tokens, change.is_learn,
                                         &applied.back().journal, &total) == 0;
    int sum = 0;
    if (ok && !change.is_learn && xfilter_kvs_sum_counts(kvs, &sum) != 0) {
      g_warning("database update error");
      ok = false;
    }
    xfilter_kvs_end(kvs);
    if (!ok) {
      undo_all(&applied);
      return false;
    }
    int &words_sum =
        change.is_junk ? state.junk_words_sum : state.clean_words_sum;
    int &learn_count =
        change.is_junk ? state.junk_learn_count : state.clean_learn_count;
    for (size_t i = first; i < end; i++) {
      if (change.is_learn) {
        if (learn_count < G_MAXINT) learn_count++;
      } else if (learn_count > 0) {
        learn_count--;
      }
    }
    words_sum =
        change.is_learn
            ? static_cast<int>(static_cast<unsigned int>(words_sum) + total)
            : sum;
    first = end;
  }
  if (xfilter_bayes_write_status() != 0) {
    // status.dat still holds the old counters: so must memory and the store.
    state.junk_words_sum = saved.junk_words_sum;
    state.clean_words_sum = saved.clean_words_sum;
    state.junk_learn_count = saved.junk_learn_count;
    state.clean_learn_count = saved.clean_learn_count;
    undo_all(&applied);
    return false;
  }
  return true;
}

// learn_step() with what it reports on standard error held back (the
// failure of a whole batch is reported by the message that fails when the
// batch is learned again one by one). Debug output is never held back.
bool quietly(const std::vector<Piece> &pieces) {
  if (xfilter_get_debug_mode()) return learn_step(pieces);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  if (null >= 0) close(null);
  bool ok = learn_step(pieces);
  fflush(stderr);
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  return ok;
}

// One message gathered in a batch: its table and the changes it makes.
struct BatchMessage {
  XFilterBayesTokens table;
  std::vector<XFilterBayesChange> changes;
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
  for (const XFilterBayesChange &change : m.changes)
    pieces->push_back({&m.table, change});
}

}  // namespace

int xfilter_bayes_learn(XFilter *, XMessageData *msgdata, XFilterResult *result,
                        bool is_junk, bool is_learn) {
  if (int status =
          xfilter_check_text_input("xfilter_bayes_learn", msgdata, result))
    return status;

  if (store_for(is_junk) == nullptr) {
    g_warning("xfilter_bayes_learn: Cannot open database");
    xfilter_result_set_status(result, XF_ERROR);
    return XF_ERROR;
  }

  xfilter_debug_print("%slearning %s message\n", is_learn ? "" : "un",
                      is_junk ? "junk" : "clean");

  const XFilterBayesChange change = {is_junk, is_learn};
  if (batch().active) {
    xfilter_bayes_batch_add(msgdata, &change, 1);
    xfilter_result_set_status(result, XF_NO_VERDICT);
    return XF_NO_VERDICT;
  }

  XFilterBayesTokens table = xfilter_bayes_collect_tokens(msgdata);
  if (!learn_step({{&table, change}})) {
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
  Batch &b = batch();
  b.messages.push_back({xfilter_bayes_collect_tokens(msgdata),
                        std::vector<XFilterBayesChange>(changes, changes + n)});
  b.entries += b.messages.back().table.size();
}

size_t xfilter_bayes_batch_size(void) { return batch().messages.size(); }

size_t xfilter_bayes_batch_entries(void) { return batch().entries; }

int xfilter_bayes_batch_commit(size_t *failed) {
  Batch &b = batch();
  std::vector<BatchMessage> messages;
  messages.swap(b.messages);
  b.entries = 0;
  if (messages.empty()) return 0;
  std::vector<Piece> pieces;
  for (const BatchMessage &m : messages) add_pieces(m, &pieces);
  if (messages.size() == 1) {
    if (learn_step(pieces)) return 0;
    if (failed != nullptr) *failed = 0;
    return -1;
  }
  if (quietly(pieces)) return 0;
  // Message by message, each committed, up to the one that fails, which
  // reports its failure as a message learned alone does.
  for (size_t i = 0; i < messages.size(); i++) {
    std::vector<Piece> one;
    add_pieces(messages[i], &one);
    if (!learn_step(one)) {
      if (failed != nullptr) *failed = i;
      return -1;
    }
  }
  return 0;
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
