#include "filter/bayes-learn-filter.h"

#include "filter/bayes-db.h"
#include "filter/bayes-private.h"
#include "filter/bayes-tokens.h"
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
    int ret = is_learn ? xfilter_kvs_increment(kvs, token.c_str(), count)
                       : xfilter_kvs_decrement(kvs, token.c_str(), count);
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

int xfilter_bayes_learn(XFilter *, XMessageData *msgdata, XFilterResult *result,
                        bool is_junk, bool is_learn) {
  if (int status =
          xfilter_check_text_input("xfilter_bayes_learn", msgdata, result))
    return status;

  BayesState &state = bayes_state();
  XFilterKVS *kvs = is_junk ? state.junk_kvs : state.clean_kvs;
  if (kvs == nullptr) {
    g_warning("xfilter_bayes_learn: Cannot open database");
    xfilter_result_set_status(result, XF_ERROR);
    return XF_ERROR;
  }

  xfilter_debug_print("%slearning %s message\n", is_learn ? "" : "un",
                      is_junk ? "junk" : "clean");

  auto fail = [result]() {
    xfilter_result_set_status(result, XF_ERROR);
    return XF_ERROR;
  };

  XFilterBayesTokens tokens = xfilter_bayes_collect_tokens(msgdata);
  XFilterBayesJournal journal;
  // Counts wrap like the 32-bit integers they are stored as.
  unsigned int total = 0;
  xfilter_kvs_begin(kvs);
  bool applied =
      xfilter_bayes_apply_tokens(kvs, tokens, is_learn, &journal, &total) == 0;
  int sum = 0;
  if (applied && !is_learn && xfilter_kvs_sum_counts(kvs, &sum) != 0) {
    g_warning("database update error");
    xfilter_bayes_undo_tokens(kvs, &journal);
    applied = false;
  }
  xfilter_kvs_end(kvs);
  if (!applied) return fail();

  int &words_sum = is_junk ? state.junk_words_sum : state.clean_words_sum;
  int &learn_count = is_junk ? state.junk_learn_count : state.clean_learn_count;
  const int old_words_sum = words_sum;
  const int old_learn_count = learn_count;
  if (is_learn) {
    words_sum = static_cast<int>(static_cast<unsigned int>(words_sum) + total);
    if (learn_count < G_MAXINT) learn_count++;
  } else {
    words_sum = sum;
    if (learn_count > 0) learn_count--;
  }
  if (xfilter_bayes_write_status() != 0) {
    // status.dat still holds the old counters: so must memory and the store.
    words_sum = old_words_sum;
    learn_count = old_learn_count;
    xfilter_kvs_begin(kvs);
    xfilter_bayes_undo_tokens(kvs, &journal);
    xfilter_kvs_end(kvs);
    return fail();
  }

  xfilter_result_set_status(result, XF_NO_VERDICT);
  return XF_NO_VERDICT;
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
