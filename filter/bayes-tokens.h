// The token table of one message: what the learning filters count into a
// database and the classifier looks up. Token text is words separated by
// single spaces, as the word-separation filter writes it.
#ifndef BRENVOK_FILTER_BAYES_TOKENS_H_
#define BRENVOK_FILTER_BAYES_TOKENS_H_

#include <string>
#include <unordered_map>

#include "filter/message-data.h"

// The tokens of one message and how often each occurs in it.
using XFilterBayesTokens = std::unordered_map<std::string, int>;

// Returns the table of every space-separated token of msgdata: header tokens
// keyed "From*word", "To*word", "Cc*word" and "Subject*word", content tokens
// as they are. Loads the content when needed; never fails (a NULL msgdata
// gives an empty table after the getters' precondition warnings).
XFilterBayesTokens xfilter_bayes_collect_tokens(XMessageData *msgdata);

#endif  // BRENVOK_FILTER_BAYES_TOKENS_H_
