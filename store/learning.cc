#include "store/learning.h"

#include <utility>

#include "filter/bayes-learn-filter.h"

StoreLearner::StoreLearner(Store *store, Report report)
    : store_(store), report_(std::move(report)) {
  xfilter_bayes_batch_begin();
}

StoreLearner::~StoreLearner() {
  commit();
  xfilter_bayes_batch_end();
}

void StoreLearner::add(XMessageData *tokens, const LedgerRequest &request) {
  size_t index = added_++;
  std::string digest = ledger_digest(tokens);
  LedgerEntry previous;
  bool had_entry;
  if (auto it = overlay_.find(digest); it != overlay_.end()) {
    had_entry = it->second.first;
    previous = it->second.second;
  } else {
    had_entry = store_->ledger().find(digest, &previous);
  }
  LedgerPlan plan = ledger_plan(digest, had_entry, previous, request);
  if (plan.changes.empty()) {
    // Told in its turn: after the messages before it, once they are in.
    if (pending_.empty())
      report_(index, plan.outcome);
    else
      pending_.push_back({index, std::move(plan)});
    return;
  }
  switch (plan.entry_change) {
    case LedgerPlan::kRecord:
      overlay_[digest] = {true, plan.entry};
      break;
    case LedgerPlan::kRemove:
      overlay_[digest] = {false, LedgerEntry{}};
      break;
    case LedgerPlan::kKeep:
      break;
  }
  xfilter_bayes_batch_add(tokens, plan.changes.data(), plan.changes.size());
  pending_.push_back({index, std::move(plan)});
  if (xfilter_bayes_batch_size() >= kLearnBatchMessages ||
      xfilter_bayes_batch_entries() >= kLearnBatchEntries)
    commit();
}

bool StoreLearner::commit() {
  if (pending_.empty()) return true;
  std::vector<Pending> pending;
  pending.swap(pending_);
  overlay_.clear();
  std::vector<size_t> failed;
  bool ok = xfilter_bayes_batch_commit_each(&failed) == 0;
  size_t in_batch = 0;  // the messages of the batch met so far
  size_t next_failed = 0;
  for (Pending &p : pending) {
    LedgerOutcome outcome = p.plan.outcome;
    if (!p.plan.changes.empty()) {
      bool learned =
          next_failed == failed.size() || failed[next_failed] != in_batch;
      if (!learned) next_failed++;
      in_batch++;
      if (!learned || !ledger_apply_entry(&store_->ledger(), p.plan)) {
        outcome.action = LedgerAction::kFailed;
        ok = false;
      }
    }
    report_(p.index, outcome);
  }
  // What was committed reaches the files before the next batch starts.
  if (in_batch > 0 && !store_->sync().ok()) ok = false;
  return ok;
}
