#include "filter/bayes-learn-filter.h"

#include <cstdint>
#include <cstring>

#include "filter/bayes-db.h"
#include "filter/bayes-private.h"
#include "kvs/kvs.h"
#include "util/precondition.h"

namespace {

constexpr int kCountSize = 4;

// Counts are 4-byte little-endian signed integers.
int read_count(const unsigned char bytes[kCountSize]) {
  uint32_t v = 0;
  for (int i = 0; i < kCountSize; i++) v |= uint32_t{bytes[i]} << (8 * i);
  return static_cast<int>(v);
}

void write_count(int value, unsigned char bytes[kCountSize]) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < kCountSize; i++) bytes[i] = (v >> (8 * i)) & 0xff;
}

// Raises the count of every space-separated piece of text by one, keyed
// "prefix*piece" when prefix is given. Only 0x20 separates: tabs and line
// ends belong to the tokens.
void add_tokens(XFilterBayesTokens &table, const char *text,
                const char *prefix) {
  if (text == nullptr) return;
  std::string key;
  const char *p = text;
  while (*p != '\0') {
    while (*p == ' ') p++;
    const char *stop = strchr(p, ' ');
    if (stop == nullptr) stop = p + strlen(p);
    if (stop > p) {
      key.clear();
      if (prefix != nullptr) {
        key += prefix;
        key += '*';
      }
      key.append(p, stop - p);
      table[key]++;
    }
    p = stop;
  }
}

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

XFilterBayesTokens xfilter_bayes_collect_tokens(XMessageData *msgdata) {
  XFilterBayesTokens table;
  static const struct {
    int index;
    const char *prefix;
  } kHeaders[] = {
      {XMD_FROM, "From"},
      {XMD_TO, "To"},
      {XMD_CC, "Cc"},
      {XMD_SUBJECT, "Subject"},
  };
  for (const auto &h : kHeaders)
    add_tokens(table, xfilter_message_data_get_attribute(msgdata, h.index),
               h.prefix);
  add_tokens(table, xfilter_message_data_get_content(msgdata), nullptr);
  return table;
}

int xfilter_bayes_apply_tokens(XFilterKVS *kvs, const XFilterBayesTokens &tokens,
                               bool is_learn, XFilterBayesJournal *journal,
                               unsigned int *total) {
  size_t first = journal->entries.size();
  unsigned int stored = 0;
  for (const auto &[token, count] : tokens) {
    unsigned char old[kCountSize];
    int r = xfilter_kvs_fetch(kvs, token.c_str(), old, kCountSize);
    if (r > 0 && r < kCountSize) {
      // Not a count: no operation would change it, and nothing was written.
      // Its occurrences still count, as a learned token's do.
      g_warning("database update error");
      if (is_learn) stored += static_cast<unsigned int>(count);
      continue;
    }
    if (r <= 0 && !is_learn) continue;  // nothing to take away
    bool had_count = r == kCountSize;
    journal->entries.push_back({token, had_count, had_count ? read_count(old) : 0});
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
  for (auto it = journal->entries.rbegin(); it != journal->entries.rend(); ++it) {
    const char *key = it->token.c_str();
    if (it->had_count) {
      unsigned char bytes[kCountSize];
      write_count(it->count, bytes);
      if (xfilter_kvs_update(kvs, key, bytes, kCountSize) < 0) ret = -1;
    } else {
      unsigned char now[kCountSize];
      if (xfilter_kvs_fetch(kvs, key, now, kCountSize) > 0 &&
          xfilter_kvs_delete(kvs, key) < 0)
        ret = -1;
    }
  }
  journal->entries.clear();
  return ret;
}

int xfilter_bayes_learn(XFilter *, XMessageData *msgdata,
                        XFilterResult *result, bool is_junk, bool is_learn) {
  if (!precondition(result != nullptr, "xfilter_bayes_learn", "result != NULL"))
    return XF_ERROR;

  const char *mime_type = xfilter_message_data_get_mime_type(msgdata);
  if (!xfilter_is_text_type(mime_type)) {
    xfilter_result_set_status(result, XF_TYPE_ERROR);
    return XF_TYPE_ERROR;
  }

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
