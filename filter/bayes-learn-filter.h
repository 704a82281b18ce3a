// The learning filters: count the tokens of their text input into the junk
// or clean token database, or take them out again, and update the counters
// in status.dat.
#ifndef BRENVOK_FILTER_BAYES_LEARN_FILTER_H_
#define BRENVOK_FILTER_BAYES_LEARN_FILTER_H_

#include <string>
#include <vector>

#include "filter/bayes-tokens.h"  // the token table the filters count
#include "filter/filter.h"
#include "kvs/kvs.h"

// Return a new content filter named "bayes-learn-junk", "bayes-learn-clean",
// "bayes-unlearn-junk" or "bayes-unlearn-clean".
XFilter *xfilter_bayes_learn_junk_filter_new(void);
XFilter *xfilter_bayes_learn_clean_filter_new(void);
XFilter *xfilter_bayes_unlearn_junk_filter_new(void);
XFilter *xfilter_bayes_unlearn_clean_filter_new(void);

// What token updates changed in a store: each record as it was before its
// first change, so that the changes can be taken back.
struct XFilterBayesJournal {
  struct Entry {
    std::string token;
    bool had_count;  // the record held a count before the change
    int count;       // that count
  };
  std::vector<Entry> entries;  // in the order the records were changed
};

// Adds (is_learn) or subtracts each token's count to kvs, noting in *journal
// what it changes. A record that is not a count is left alone with the
// warning "database update error". Returns 0 and adds to *total the
// occurrences of the table (learning); on a failed write, -1 after putting back
// every record it had changed (the warning tells of the failure). Several
// tables may be applied one after another into one journal.
int xfilter_bayes_apply_tokens(XFilterKVS *kvs,
                               const XFilterBayesTokens &tokens, bool is_learn,
                               XFilterBayesJournal *journal,
                               unsigned int *total);
// Puts back every record the journal's updates changed, last change first,
// and empties the journal. Returns 0, or -1 when a record could not be put
// back (the others still are).
int xfilter_bayes_undo_tokens(XFilterKVS *kvs, XFilterBayesJournal *journal);

// Adds (is_learn) or subtracts the message's token counts to the junk
// (is_junk) or clean database, updates the counters and rewrites
// status.dat. Stores and returns XF_NO_VERDICT; XF_TYPE_ERROR for a type
// that is not text/*, XF_ERROR when the database is not open or result is
// NULL (precondition warning). Stores no message data. A message is learned
// wholly or not at all: when a token write, the walk that totals an unlearned
// store or the status.dat rewrite fails, its token updates are undone, the
// counters and status.dat stay as they were and the result is XF_ERROR.
int xfilter_bayes_learn(XFilter *filter, XMessageData *msgdata,
                        XFilterResult *result, bool is_junk, bool is_learn);

#endif  // BRENVOK_FILTER_BAYES_LEARN_FILTER_H_
