#include "filter/bayes-learn-filter.h"

#include <cstring>

#include "filter/bayes-db.h"
#include "filter/bayes-private.h"
#include "kvs/kvs.h"
#include "util/precondition.h"

namespace {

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

  XFilterBayesTokens tokens = xfilter_bayes_collect_tokens(msgdata);
  xfilter_kvs_begin(kvs);
  // Counts wrap like the 32-bit integers they are stored as.
  guint32 total = 0;
  for (const auto &[token, count] : tokens) {
    int ret = is_learn ? xfilter_kvs_increment(kvs, token.c_str(), count)
                       : xfilter_kvs_decrement(kvs, token.c_str(), count);
    if (ret < 0) g_warning("database update error");
    total += static_cast<guint32>(count);
  }
  if (!is_learn) total = static_cast<guint32>(xfilter_kvs_count_sum(kvs));
  xfilter_kvs_end(kvs);

  int &words_sum = is_junk ? state.junk_words_sum : state.clean_words_sum;
  int &learn_count = is_junk ? state.junk_learn_count : state.clean_learn_count;
  if (is_learn) {
    words_sum = static_cast<int>(static_cast<guint32>(words_sum) + total);
    if (learn_count < G_MAXINT) learn_count++;
  } else {
    words_sum = static_cast<int>(total);
    if (learn_count > 0) learn_count--;
  }
  xfilter_update_status();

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
