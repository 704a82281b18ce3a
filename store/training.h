// Training on errors with a thick threshold: a message is learned only when
// the classifier gets it wrong or is not sure enough of it, pass after pass,
// until no message needs learning or the pass limit is reached.
#ifndef BRENVOK_STORE_TRAINING_H_
#define BRENVOK_STORE_TRAINING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filter/message-data.h"
#include "store/ledger.h"

struct TrainMessage {
  XMessageDataPtr tokens;  // the message's token text
  bool junk = false;       // the class it belongs to
  // Its buckets in the logistic model, made once as it is read.
  std::vector<uint32_t> buckets;
};

struct TrainOptions {
  // A junk message is safe above 0.9 + margin, a clean one below
  // 0.1 - margin; anything else is learned.
  double margin = 0.05;
  int max_passes = 10;
  // Called after every this many learned messages, and after each pass, to
  // put the databases on disk; false from it stops the training.
  int sync_every = 100;
  // Called after each message the classifier handled: where the databases
  // may be let go for a while, so that deliveries classify meanwhile.
  // False from it stops the training. Empty: never.
  std::function<bool()> between;
  // The classifier's probability of junk for a message in *prob, and its
  // status (XF_ERROR, XF_TYPE_ERROR: it cannot be classified). Empty:
  // brenvok's designed classifier over the token text.
  std::function<int(const TrainMessage &, double *prob)> classify;
  // Called after each message learned with the changes it made to the
  // token databases, for what learns beside them (the logistic model).
  // False from it stops the training. Empty: nothing.
  std::function<bool(const TrainMessage &,
                     const std::vector<XFilterBayesChange> &)>
      learned;
  // Called for each message to learn with what goes with each attempt of
  // its step (see ledger_learn()). Empty: nothing.
  std::function<LedgerStepHook(const TrainMessage &)> step;
};

struct TrainPass {
  int number = 0;  // 1-based
  int junk_learned = 0, clean_learned = 0;
  int failed = 0;
  // The messages (positions in the messages given) that could not be
  // classified or learned in this pass.
  std::vector<size_t> failed_messages;
};

// The order that interleaves junk and clean messages evenly: index i of the
// result is a position into the messages with junk ones first. Each class
// keeps its own order.
std::vector<size_t> train_interleave(const std::vector<TrainMessage> &messages);

// brenvok's designed classifier over token text: its verdict, and the
// probability in *prob (what training uses unless told otherwise).
int train_classify_designed(XMessageData *tokens, double *prob);

// True when the classifier's probability prob is safely on the side of the
// message's class.
bool train_is_safe(double prob, bool junk, double margin);

// Trains on messages into the open token databases, recording what it
// learns in ledger (a message learned as the other class before is moved).
// on_pass sees every pass as it ends; sync writes the databases to disk and
// returns false when it fails, which ends the training. Returns the passes.
std::vector<TrainPass> train_on_errors(
    std::vector<TrainMessage> &messages, const TrainOptions &options,
    Ledger *ledger, const std::string &today, const std::function<bool()> &sync,
    const std::function<void(const TrainPass &)> &on_pass);

#endif  // BRENVOK_STORE_TRAINING_H_
