// The learning filters: count the tokens of their text input into the junk
// or clean token database, or take them out again, and update the counters
// in status.dat.
#ifndef BRENVOK_FILTER_BAYES_LEARN_FILTER_H_
#define BRENVOK_FILTER_BAYES_LEARN_FILTER_H_

#include <cstddef>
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

// Learning in batches, for a run over many messages: the status.dat rewrite
// after every message costs as much as learning it. Between begin and end,
// xfilter_bayes_learn() only gathers each message's tokens (and returns
// XF_NO_VERDICT, or its usual errors for a message it cannot take); commit
// applies what is gathered to the stores as one step, with one entry per
// token for each run of messages that make the same change, one recount of
// a store after each run that unlearns, and one status.dat rewrite.
void xfilter_bayes_batch_begin(void);
// A change a message makes: learned into (is_learn) or unlearned from the
// junk (is_junk) or the clean database.
struct XFilterBayesChange {
  bool is_junk;
  bool is_learn;
};
// Gathers msgdata's tokens into the batch with the n changes it makes, in
// that order (a message moved from one class to the other is unlearned from
// one database and learned into the other). The commit applies the changes
// of all messages in the order they were gathered, each message wholly or
// not at all. REQUIRES: a batch is active, msgdata is text.
void xfilter_bayes_batch_add(XMessageData *msgdata,
                             const XFilterBayesChange *changes, size_t n);
// The same, with a record written in the same step as the message's
// changes (the entry that says the message was learned), or NULL.
void xfilter_bayes_batch_add_with(XMessageData *msgdata,
                                  const XFilterBayesChange *changes, size_t n,
                                  const XFilterKVSRecordChange *record);
// The number of messages gathered and not yet committed.
size_t xfilter_bayes_batch_size(void);
// The token entries of all messages gathered, which is what their memory
// grows with.
size_t xfilter_bayes_batch_entries(void);
// Commits what is gathered. Returns 0 when every message is learned. When
// the step fails, it is undone and the messages are learned again one at a
// time, each committed, up to the first that fails: -1 then, with *failed
// its index in the batch (0 for the first); those after it are dropped. An
// empty batch returns 0. -3 when a record written with a message (a
// ledger entry) was not as expected, changed by another learner since the
// messages were decided: nothing was learned, and they are to be decided
// again.
int xfilter_bayes_batch_commit(size_t *failed);
// The same, for a run whose messages do not depend on each other: when the
// step fails, every message is learned again one at a time and *failed
// gets the index of each that fails, in order. 0 when every message is
// learned, -1 otherwise, or -3 as xfilter_bayes_batch_commit() gives it.
int xfilter_bayes_batch_commit_each(std::vector<size_t> *failed);
// Leaves batch mode, dropping anything not committed.
void xfilter_bayes_batch_end(void);

#endif  // BRENVOK_FILTER_BAYES_LEARN_FILTER_H_
