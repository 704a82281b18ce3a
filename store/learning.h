// Learning many messages into a store: the messages are read and their
// tokens made with the store closed, and learned in batches, each its own
// hold of the store's lock, so that deliveries classify between batches. A
// batch opens the store for writing, decides each message with the ledger
// (taking the messages before it in the batch into account), learns them
// through the classifier's batch path as brenvok learns many files
// (status.dat written once), and closes the store again, whole on disk.
// The logistic model (filter/logistic-model.h) of a store on this host is
// changed in the same batch, journaled with the counts, so that a batch is
// all or nothing for both; on a server the model's change is written by
// the same server-side step as the counts.
// When a batch cannot be written as one step, its messages are learned
// again one at a time, so that only those that fail are not learned.
#ifndef BRENVOK_STORE_LEARNING_H_
#define BRENVOK_STORE_LEARNING_H_

#include <glib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/logistic-model.h"
#include "filter/message-data.h"
#include "store/failure.h"
#include "store/ledger.h"
#include "store/store.h"

// A batch holds at most this many messages, and less when their token
// texts come to this many bytes, so that a batch keeps its memory bounded
// and its hold of the lock short.
inline constexpr size_t kLearnBatchMessages = 1000;
inline constexpr size_t kLearnBatchBytes = 8 << 20;
// How long a batch should hold the store's lock, in microseconds: a
// delivery that comes meanwhile waits about this long.
inline constexpr gint64 kLearnBatchHold = 100 * 1000;
// How long a learner on a server waits for the model's lease, in seconds
// (many learners at once take turns, each for a batch, train for a hold of
// the store), and how long the server keeps it for a learner that never
// gives it back.
inline constexpr double kModelLeaseWait = 60;
inline constexpr long kModelLeaseMs = 5000;

// How many messages the next batch may hold so that its hold of the lock
// stays near kLearnBatchHold on this machine, judged by the batches before
// it: the first batches are small, and each may grow to at most twice the
// one before, up to kLearnBatchMessages.
class LearnPace {
 public:
  size_t limit() const { return limit_; }
  // A batch of messages held the lock for usec microseconds, until now.
  void took(size_t messages, gint64 usec);
  // Waits, before the next batch takes the lock, until kLearnBatchGap has
  // passed since the last one let it go: a delivery that found it taken
  // tries again within that time and gets its turn, even when the next
  // batch's messages are read faster.
  void wait_turn() const;

 private:
  size_t limit_ = 8;
  gint64 released_ = 0;  // when the last batch let the lock go
};

// The least time between two batches' holds of the lock, in microseconds:
// twice the longest pause of a run waiting for the lock.
inline constexpr gint64 kLearnBatchGap = 10 * 1000;

class StoreLearner {
 public:
  // What became of a message once its batch was in the store: the outcome
  // the ledger decided, or kFailed; index counts the messages given to
  // add(), and messages are told in that order.
  using Report = std::function<void(size_t index, const LedgerOutcome &)>;
  // Opens store for writing (its lock waited for as the command says).
  using Open = std::function<StoreFailure()>;

  StoreLearner(Store *store, Open open, Report report);
  // Learns what is still gathered.
  ~StoreLearner();
  StoreLearner(const StoreLearner &) = delete;
  StoreLearner &operator=(const StoreLearner &) = delete;

  // Gathers the message of token text tokens, to be learned as request
  // says; commits the batch when it is full. raw is the message as stored
  // (only its first kLogisticHeadBytes are kept), for the logistic model,
  // which learns the same messages in the same batch.
  void add(XMessageDataPtr tokens, const LedgerRequest &request,
           std::string_view raw = {});
  // Learns what is gathered. False when a message failed, or when the store
  // could not be opened or written: failure() says why, the messages of
  // that batch are not learned (nor told), and nothing more is.
  bool commit();

  // Why the store could not be opened or written; ok() while it could.
  const StoreFailure &failure() const { return failure_; }
  // Whether a batch has been written.
  bool committed_any() const { return committed_any_; }
  // What the store told on its way (a repaired ledger, a rebuilt
  // database), a line each, and what was rebuilt, for a verbose run.
  const std::string &notes() const { return notes_; }
  const std::string &rebuilt() const { return rebuilt_; }

 private:
  Store *store_;
  Open open_;
  Report report_;
  struct Pending {
    size_t index;
    XMessageDataPtr tokens;
    LedgerRequest request;
    std::string head;  // the first bytes of the message, for the model
    // Its buckets in the model, made from tokens and head when first asked
    // for (buckets_of()).
    std::vector<uint32_t> buckets;
    bool bucketed = false;
  };
  static const std::vector<uint32_t> &buckets_of(Pending *p);
  // Journals the old bytes of what the messages of pending will change in
  // model as their plans say (making the model when there is none).
  // False with *error when the model cannot be made or journaled.
  // *planned is the model's batch of them.
  bool journal_model(LogisticModel *model,
                     std::unique_ptr<LogisticBatch> *planned,
                     std::vector<Pending> &pending,
                     const std::vector<LedgerPlan> &plans, std::string *error);
  // Learns the messages of pending that learned says were learned into
  // model (open for writing), as their plans say: planned, when all were
  // learned. False with *error when the model could not be written.
  bool learn_model(LogisticModel *model, LogisticBatch *planned,
                   bool all_learned, std::vector<Pending> &pending,
                   const std::vector<LedgerPlan> &plans,
                   const std::vector<bool> &learned, std::string *error);
  bool made_model_ = false;  // this batch made the model file
  std::vector<Pending> pending_;
  size_t pending_bytes_ = 0;  // of their token texts
  size_t added_ = 0;
  LearnPace pace_;
  StoreFailure failure_;
  bool committed_any_ = false;
  std::string notes_, rebuilt_;
};

#endif  // BRENVOK_STORE_LEARNING_H_
