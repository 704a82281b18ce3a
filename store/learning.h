// Learning many messages into a store open for writing: each message's
// ledger decision is made as it comes (taking the messages before it in the
// same batch into account), and the messages are learned in batches through
// the classifier's batch path, as brenvok learns many files: status.dat is
// written once per batch, and when a batch cannot be committed its messages
// are learned again one at a time, so that only those that fail are not
// learned.
#ifndef BRENVOK_STORE_LEARNING_H_
#define BRENVOK_STORE_LEARNING_H_

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "filter/message-data.h"
#include "store/ledger.h"
#include "store/store.h"

class StoreLearner {
 public:
  // What became of a message once its batch was committed: the outcome the
  // ledger decided, or kFailed; index counts the messages given to add().
  using Report = std::function<void(size_t index, const LedgerOutcome &)>;

  // store: open for writing, for as long as the learner lives.
  StoreLearner(Store *store, Report report);
  ~StoreLearner();
  StoreLearner(const StoreLearner &) = delete;
  StoreLearner &operator=(const StoreLearner &) = delete;

  // Decides what request means for the message of token text tokens and
  // gathers it. Messages are reported in the order they were given: one
  // with nothing to change at once when nothing is pending before it.
  // Commits the batch when it is full.
  void add(XMessageData *tokens, const LedgerRequest &request);
  // Commits what is gathered; false when a message failed. Every message
  // given so far has been reported afterwards.
  bool commit();

 private:
  Store *store_;
  Report report_;
  struct Pending {
    size_t index;
    LedgerPlan plan;
  };
  std::vector<Pending> pending_;
  // The entries the ledger will hold once the pending messages are in.
  std::unordered_map<std::string, std::pair<bool, LedgerEntry>> overlay_;
  size_t added_ = 0;
};

// A run over many messages commits at most this many messages at once, and
// earlier when their token tables hold this many entries, so that a batch
// of large messages keeps its memory bounded.
inline constexpr size_t kLearnBatchMessages = 100;
inline constexpr size_t kLearnBatchEntries = 1 << 20;

#endif  // BRENVOK_STORE_LEARNING_H_
