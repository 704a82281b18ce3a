#include "store/learning.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "filter/bayes-db.h"
#include "filter/bayes-learn-filter.h"
#include "filter/logistic-model.h"
#include "kvs/journal.h"
#include "kvs/kvs-redis.h"
#include "kvs/kvs.h"

StoreLearner::StoreLearner(Store *store, Open open, Report report)
    : store_(store), open_(std::move(open)), report_(std::move(report)) {}

StoreLearner::~StoreLearner() { commit(); }

void StoreLearner::add(XMessageDataPtr tokens, const LedgerRequest &request,
                       std::string_view raw) {
  size_t index = added_++;
  // Once the store is out of reach nothing more is learned; failure()
  // tells why.
  if (!failure_.ok()) return;
  const char *content = xfilter_message_data_get_content(tokens.get());
  pending_bytes_ += content != nullptr ? strlen(content) : 0;
  pending_.push_back(
      {index,
       std::move(tokens),
       request,
       std::string(raw.substr(0, std::min(raw.size(), kLogisticHeadBytes))),
       {},
       false});
  if (pending_.size() >= pace_.limit() || pending_bytes_ >= kLearnBatchBytes)
    commit();
}

void LearnPace::took(size_t messages, gint64 usec) {
  released_ = g_get_monotonic_time();
  if (messages == 0) return;
  // Only a full batch says how many would fit; a short one (the last of a
  // run, or one cut by its bytes) may still let the next grow.
  double each = std::max<double>(static_cast<double>(usec), 1.0) /
                static_cast<double>(messages);
  double fits = static_cast<double>(kLearnBatchHold) / each;
  size_t next = fits < 1 ? 1 : static_cast<size_t>(fits);
  next = std::min({next, 2 * std::max(limit_, messages), kLearnBatchMessages});
  limit_ = std::max<size_t>(next, 1);
  released_ = g_get_monotonic_time();
}

void LearnPace::wait_turn() const {
  if (released_ == 0) return;
  gint64 left = released_ + kLearnBatchGap - g_get_monotonic_time();
  if (left > 0) g_usleep(static_cast<gulong>(left));
}

namespace {

// The model's batch of the messages as plans say, each when learn(i), the
// i-th of buckets buckets(i).
template <typename Learn, typename Buckets>
void apply_plans(LogisticBatch *batch, const std::vector<LedgerPlan> &plans,
                 Learn learn, Buckets buckets) {
  for (size_t i = 0; i < plans.size(); i++) {
    if (plans[i].changes.empty() || !learn(i)) continue;
    for (const XFilterBayesChange &c : plans[i].changes)
      batch->apply(buckets(i), c.is_junk, c.is_learn);
  }
}

// For a store on a server: reads the cells of the model that the messages
// of pending to learn (those learn(i) says) fall in, with its header and
// model_revision, in one request; learns those messages into them in
// memory as their plans say; and stages the cells and header that changed
// for the next step that writes (xfilter_kvs_redis_model_stage()), to be
// written with the counts. Nothing is read or staged when no message
// changes anything.
template <typename Learn, typename Buckets>
StoreFailure stage_server_model(const std::string &where,
                                const std::vector<LedgerPlan> &plans,
                                Learn learn, Buckets buckets_of) {
  xfilter_kvs_redis_model_unstage();
  bool any = false;
  for (size_t i = 0; i < plans.size() && !any; i++)
    any = !plans[i].changes.empty() && learn(i);
  if (!any) return {};
  std::vector<uint32_t> buckets;
  for (size_t i = 0; i < plans.size(); i++) {
    if (plans[i].changes.empty() || !learn(i)) continue;
    const std::vector<uint32_t> &b = buckets_of(i);
    buckets.insert(buckets.end(), b.begin(), b.end());
  }
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  long long size = 0, revision = 0;
  std::string header, cells, why;
  if (xfilter_kvs_redis_model_cells(buckets, kLogisticHeaderSize,
                                    sizeof(LogisticCell), &size, &header,
                                    &cells, &revision) != 0) {
    bool lost = xfilter_kvs_unreachable(xfilter_bayes_db_junk_store());
    std::string error = xfilter_kvs_engine_last_error();
    if (lost)
      return {StoreError::kUnavailable,
              "the store cannot be reached: " + error};
    return {StoreError::kIo, error};
  }
  // The model in memory holds those cells alone (all zero while the
  // server has none).
  if (size == 0) {
    header = logistic_header(0, 0);
    cells.assign(buckets.size() * sizeof(LogisticCell), '\0');
  } else {
    uint64_t junk = 0, clean = 0;
    if (const char *bad = logistic_header_check(
            header, static_cast<uint64_t>(size), &junk, &clean))
      return {StoreError::kIo, where + ", model: " + bad};
  }
  LogisticModel model;
  if (!model.open_cells(header, std::move(buckets), cells, where + ", model",
                        &why))
    return {StoreError::kIo, why};
  LogisticBatch batch(&model);
  apply_plans(&batch, plans, learn, buckets_of);
  xfilter_kvs_redis_model_stage(batch.cell_writes(), logistic_model_size(),
                                revision);
  return {};
}

}  // namespace

const std::vector<uint32_t> &StoreLearner::buckets_of(Pending *p) {
  if (!p->bucketed) {
    p->buckets = logistic_buckets(p->tokens.get(), p->head);
    p->bucketed = true;
  }
  return p->buckets;
}

bool StoreLearner::journal_model(LogisticModel *model,
                                 std::unique_ptr<LogisticBatch> *planned,
                                 std::vector<Pending> &pending,
                                 const std::vector<LedgerPlan> &plans,
                                 std::string *error) {
  bool any = false;
  for (const LedgerPlan &p : plans) any = any || !p.changes.empty();
  if (!any) return true;
  // The model is made with the first batch that learns something.
  if (model->cells() == nullptr) {
    if (!model->open(store_->files().model, true, error)) return false;
    made_model_ = true;
  }
  *planned = std::make_unique<LogisticBatch>(model);
  apply_plans(
      planned->get(), plans, [](size_t) { return true; },
      [&](size_t i) -> const std::vector<uint32_t> & {
        return buckets_of(&pending[i]);
      });
  return (*planned)->journal(error);
}

bool StoreLearner::learn_model(LogisticModel *model, LogisticBatch *planned,
                               bool all_learned, std::vector<Pending> &pending,
                               const std::vector<LedgerPlan> &plans,
                               const std::vector<bool> &learned,
                               std::string *error) {
  bool any = false;
  for (size_t i = 0; i < pending.size() && !any; i++) any = learned[i];
  if (!any) return true;
  // Every message learned as planned: the batch journaled is the one.
  if (all_learned && planned != nullptr) return planned->write(error);
  // Those learned are a part of what journal_model() journaled.
  LogisticBatch batch(model);
  apply_plans(
      &batch, plans, [&](size_t i) { return static_cast<bool>(learned[i]); },
      [&](size_t i) -> const std::vector<uint32_t> & {
        return buckets_of(&pending[i]);
      });
  return batch.write(error);
}

bool StoreLearner::commit() {
  if (pending_.empty()) return failure_.ok();
  std::vector<Pending> pending;
  pending.swap(pending_);
  pending_bytes_ = 0;
  // The messages of a batch the store could not take are not told one by
  // one: failure() tells why none of them is learned.
  auto fail_all = [&](const StoreFailure &why) {
    failure_ = why;
    return false;
  };
  if (!failure_.ok()) return fail_all(failure_);
  pace_.wait_turn();
  StoreFailure opened = open_();
  if (!opened.ok()) return fail_all(opened);
  const gint64 held_from = g_get_monotonic_time();
  if (!opened.message.empty()) notes_ += opened.message + "\n";
  // A model that cannot be read or made is found before anything changes.
  LogisticModel model;
  std::unique_ptr<LogisticBatch> planned;
  if (std::string why; !store_engine_shared() &&
                       !model.open(store_->files().model, true, &why, false)) {
    (void)store_->close();
    return fail_all({StoreError::kIo, why});
  }

  // On a server, learners at once take turns with their model changes
  // (a learner that could not take the lease in time goes on: the step's
  // check keeps the model whole).
  struct Lease {
    bool held = false;
    ~Lease() {
      if (held) xfilter_kvs_redis_model_release();
    }
  } lease;
  if (store_engine_shared())
    lease.held = xfilter_kvs_redis_model_lease(kModelLeaseWait, kModelLeaseMs);
  // Each message is decided with the ledger as the messages before it in
  // the batch leave it; the whole batch again when another learner changed
  // an entry it was decided on meanwhile.
  std::vector<LedgerPlan> plans;
  std::vector<size_t> failed;
  bool ok = false;
  std::string where;
  if (store_engine_shared()) where = store_engine_where(store_->files().dir);
  auto pending_buckets = [&](size_t i) -> const std::vector<uint32_t> & {
    return buckets_of(&pending[i]);
  };
  for (int attempt = 0;; attempt++) {
    LedgerView view(&store_->ledger());
    plans.clear();
    plans.reserve(pending.size());
    xfilter_bayes_batch_begin();
    for (const Pending &p : pending) {
      XFilterKVSRecordChange entry;
      bool has_entry;
      plans.push_back(view.decide(ledger_digest(p.tokens.get()), p.request,
                                  &entry, &has_entry));
      const LedgerPlan &plan = plans.back();
      if (plan.changes.empty()) continue;
      xfilter_bayes_batch_add_with(p.tokens.get(), plan.changes.data(),
                                   plan.changes.size(),
                                   has_entry ? &entry : nullptr);
    }
    // The model's old bytes are journaled before the counts change, so
    // that a model that cannot be journaled leaves everything as it was.
    if (std::string why;
        !store_engine_shared() &&
        !journal_model(&model, &planned, pending, plans, &why)) {
      xfilter_bayes_batch_end();
      (void)store_->close();
      return fail_all({StoreError::kIo, why});
    }
    // On a server the model's change goes with the counts, in their step.
    if (store_engine_shared()) {
      StoreFailure staged = stage_server_model(
          where, plans, [](size_t) { return true; }, pending_buckets);
      if (!staged.ok()) {
        xfilter_bayes_batch_end();
        (void)store_->close();
        return fail_all(staged);
      }
    }
    int result = xfilter_bayes_batch_commit_each(&failed);
    xfilter_bayes_batch_end();
    if (store_engine_shared()) xfilter_kvs_redis_model_unstage();
    if (result != -3) {
      ok = result == 0;
      break;
    }
    if (attempt + 1 == kLedgerDecideTries) {
      (void)store_->close();
      return fail_all(
          {StoreError::kBusy, "other learners kept changing the ledger of " +
                                  store_->files().dir + "; try again"});
    }
  }
  // A store on a server that went out of reach took none of the batch:
  // that is the store's failure, told once, not each message's.
  if (!ok && xfilter_kvs_unreachable(store_->junk())) {
    StoreFailure lost = {StoreError::kUnavailable,
                         std::string("the store cannot be reached: ") +
                             xfilter_kvs_last_error(store_->junk())};
    (void)store_->close();
    return fail_all(lost);
  }

  size_t in_batch = 0;  // the messages of the batch met so far
  size_t next_failed = 0;
  std::vector<bool> learned(pending.size(), false);
  for (size_t i = 0; i < pending.size(); i++) {
    if (plans[i].changes.empty()) continue;
    learned[i] =
        next_failed == failed.size() || failed[next_failed] != in_batch;
    if (!learned[i]) next_failed++;
    in_batch++;
  }
  // A model made for a batch that learned nothing goes again.
  if (made_model_ &&
      std::find(learned.begin(), learned.end(), true) == learned.end()) {
    model.close();
    (void)unlink(store_->files().model.c_str());
  }
  made_model_ = false;
  // A batch whose step failed had its messages learned one at a time,
  // without the model: the model learns those learned, in a step of its
  // own (decided again while another learner changes it).
  if (store_engine_shared() && !xfilter_kvs_redis_model_written() &&
      std::find(learned.begin(), learned.end(), true) != learned.end()) {
    auto was_learned = [&](size_t i) { return static_cast<bool>(learned[i]); };
    StoreFailure model_failure;
    for (int attempt = 0;; attempt++) {
      model_failure =
          stage_server_model(where, plans, was_learned, pending_buckets);
      if (!model_failure.ok()) break;
      int result = xfilter_kvs_redis_model_commit();
      if (result == 0) break;
      if (result != -3 || attempt + 1 == kLedgerDecideTries) {
        model_failure = {StoreError::kIo, xfilter_kvs_engine_last_error()};
        break;
      }
    }
    if (!model_failure.ok()) {
      model_failure.message +=
          "\nthe counts learned the batch: relearn-model rebuilds the model";
      (void)store_->close();
      return fail_all(model_failure);
    }
  }
  // The model learns what the counts learned, in the same transaction.
  if (!store_engine_shared()) {
    std::string why;
    if (!learn_model(&model, planned.get(), failed.empty(), pending, plans,
                     learned, &why)) {
      // What the counts took is taken back by the next opener.
      xfilter_kvs_journal_keep();
      (void)store_->close();
      return fail_all({StoreError::kIo, why});
    }
  }
  for (size_t i = 0; i < pending.size(); i++) {
    LedgerOutcome outcome = plans[i].outcome;
    if (!plans[i].changes.empty() && !learned[i]) {
      outcome.action = LedgerAction::kFailed;
      ok = false;
    }
    report_(pending[i].index, outcome);
  }
  // The lock goes with the batch: whatever was learned is whole on disk.
  StoreFailure closed = store_->close();
  pace_.took(pending.size(), g_get_monotonic_time() - held_from);
  rebuilt_ += store_->notes();
  if (!closed.ok()) {
    failure_ = closed;
    return false;
  }
  if (!closed.message.empty()) notes_ += closed.message + "\n";
  committed_any_ = true;
  return ok;
}
