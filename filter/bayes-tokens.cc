#include "filter/bayes-tokens.h"

#include <cstring>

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
