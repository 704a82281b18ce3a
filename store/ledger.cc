/*
 * Remembers, for each message, the side it was learned on and the day, and turns a request to
 * learn, unlearn or forget into the changes the classifier's counts need. ledger_digest() makes a
 * message's key, ledger_plan() decides from the entry under that key without touching a store, and
 * LedgerView::decide() feeds it entries as earlier messages of the batch leave them.
 * ledger_learn() takes a single message through that path and the batch commit. Ledger itself
 * wraps one store handle: open() must succeed before entries are read or written, and learning
 * sends its entry changes with the counts in one step.
 */
#include "store/ledger.h"

#include <glib.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "filter/bayes-learn-filter.h"
#include "filter/message-data.h"
#include "kvs/data-dir.h"
#include "kvs/journal.h"
#include "kvs/kvs.h"
#include "store/store.h"

namespace {

// Hashes one string with a presence byte before it and its NUL after it,
// so that a missing attribute differs from an empty one and no two
// different sets of strings hash as one text.
void hash_part(sha256_ctx *sum, const char *text) {
  // A null text hashes as the single byte 00, an empty one as 01 00, and "a" as 01 61 00.
  const uint8_t present = text != nullptr ? 1 : 0;
  sha256_update(sum, 1, &present);
  if (text != nullptr)
    sha256_update(sum, strlen(text) + 1,
                  reinterpret_cast<const uint8_t *>(text));
}

}  // namespace

// The order of the parts is part of the key: with another order, or a part more or less, entries
// already stored would no longer be found.
std::string ledger_digest(XMessageData *tokens) {
  sha256_ctx sum;
  sha256_init(&sum);
  for (int i : {XMD_FROM, XMD_TO, XMD_CC, XMD_SUBJECT})
    hash_part(&sum, xfilter_message_data_get_attribute(tokens, i));
  hash_part(&sum, xfilter_message_data_get_content(tokens));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&sum, sizeof(digest), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof(digest));
  // High half first, so 0x3f gives "3f". The 64 characters hold no NUL, so the key can be passed
  // on through c_str().
  for (uint8_t byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

// A letter for the side, then the date as given. The date is not checked here, but ledger_decode()
// refuses an entry whose date is not eight digits.
std::string ledger_encode(const LedgerEntry &entry) {
  return std::string(1, entry.junk ? 'j' : 'c') + entry.date;
}

// Leaves *entry untouched when it returns false. Only digits are asked for, not a real day:
// "j99999999" is accepted.
bool ledger_decode(std::string_view value, LedgerEntry *entry) {
  if (value.size() != 9 || (value[0] != 'j' && value[0] != 'c')) return false;
  for (char c : value.substr(1))
    if (!g_ascii_isdigit(c)) return false;
  entry->junk = value[0] == 'j';
  entry->date = std::string(value.substr(1));
  return true;
}

const char *ledger_action_name(LedgerAction action) {
  switch (action) {
    case LedgerAction::kLearned:
      return "learned";
    case LedgerAction::kSkipped:
      return "skipped";
    case LedgerAction::kFlipped:
      return "flipped";
    case LedgerAction::kUnlearned:
      return "unlearned";
    case LedgerAction::kNotLearned:
      return "not-learned";
    case LedgerAction::kFailed:
      break;
  }
  return "failed";
}

std::string ledger_today() {
  GDateTime *now = g_date_time_new_now_local();
  char *text = g_date_time_format(now, "%Y%m%d");
  std::string out = text;
  g_free(text);
  g_date_time_unref(now);
  return out;
}

// A result that is ok may still carry a message, which tells of a repair.
StoreFailure Ledger::open(const std::string &path, bool writing,
                          double timeout) {
  store_use_engine();
  int access = writing ? XFILTER_KVS_CREATE : XFILTER_KVS_READ;
  int error = XFILTER_KVS_OPEN_OK;
  auto open_it = [&] {
    return XFilterKVSPtr(xfilter_kvs_open_sized(
        path.c_str(), access, timeout, XFILTER_KVS_FEW_RECORDS, &error));
  };
  kvs_ = open_it();
  StoreFailure result;
  if (kvs_ == nullptr && error == XFILTER_KVS_OPEN_BROKEN && writing) {
    // A ledger left broken by a killed writer is repaired as the databases
    // are, keeping a copy.
    std::string backup, why;
    if (xfilter_kvs_repair(path.c_str(), timeout, true, &backup, &why) ==
        XFILTER_KVS_REPAIRED)
      result.message = path +
                       " was left broken and has been repaired; the broken "
                       "file is kept as " +
                       backup;
    // Tried even when the repair did not succeed: whether the ledger counts as open rests on this
    // handle alone.
    kvs_ = open_it();
  }
  if (kvs_ != nullptr) {
    // What learning records in it is part of its batch's transaction.
    if (writing) xfilter_kvs_journal_watch(kvs_.get(), kLedgerFileName);
    return result;
  }
  return store_open_failure(error, path, "", writing);
}

bool Ledger::is_open() const { return kvs_ != nullptr; }

// False both for a missing entry and for one that does not decode; find_raw() tells the two apart.
bool Ledger::find(const std::string &digest, LedgerEntry *entry) {
  // Ledger values are 9 bytes; reading one more tells a longer one apart.
  char value[10];
  int size =
      xfilter_kvs_fetch(kvs_.get(), digest.c_str(), value, sizeof(value));
  return size >= 0 && ledger_decode(std::string_view(value, size), entry);
}

// Gives the bytes as stored, even those that do not decode, because decide() hands them to the
// batch as the value its decision rests on.
bool Ledger::find_raw(const std::string &digest, std::string *raw) {
  char value[1024];  // as much as a batch compares
  int size =
      xfilter_kvs_fetch(kvs_.get(), digest.c_str(), value, sizeof(value));
  if (size < 0) return false;
  raw->assign(value, size);
  return true;
}

bool Ledger::record(const std::string &digest, const LedgerEntry &entry) {
  return xfilter_kvs_put(kvs_.get(), digest, ledger_encode(entry)) == 0;
}

bool Ledger::remove(const std::string &digest) {
  return xfilter_kvs_remove(kvs_.get(), digest) == 0;
}

bool Ledger::walk(
    const std::function<bool(std::string_view, std::string_view)> &visit) {
  return xfilter_kvs_walk(kvs_.get(), visit) == 0;
}

int Ledger::entries() const { return xfilter_kvs_get_record_size(kvs_.get()); }

// A ledger that is not open has nothing to write, so it counts as synced.
bool Ledger::sync() {
  return kvs_ == nullptr || xfilter_kvs_sync(kvs_.get()) == 0;
}

void Ledger::journal(const std::string &digest) {
  if (kvs_ != nullptr) xfilter_kvs_journal_note(kvs_.get(), digest.c_str());
}

bool Ledger::close() {
  if (kvs_ == nullptr) return true;
  // Unwatched while the handle is still valid. release() then gives up ownership, so the handle is
  // not closed twice, and a second close() returns true even if this one fails.
  xfilter_kvs_journal_unwatch(kvs_.get());
  return xfilter_kvs_close(kvs_.release()) == 0;
}

// previous counts only when had_entry is true. A plan without changes means that neither the
// counts nor the entry are touched.
LedgerPlan ledger_plan(const std::string &digest, bool had_entry,
                       const LedgerEntry &previous,
                       const LedgerRequest &request) {
  LedgerPlan plan;
  plan.digest = digest;
  plan.outcome.had_entry = had_entry;
  if (had_entry) plan.outcome.previous = previous;
  if (request.kind != LedgerRequest::kLearn) {
    bool junk =
        request.kind == LedgerRequest::kForget ? previous.junk : request.junk;
    bool listed = had_entry && previous.junk == junk;
    // force lets an unlearn through without a matching entry, but not a forget, which has only the
    // entry to tell its side. In a forced unlearn that was not listed, an entry for the other side
    // stays.
    if (!listed &&
        !(request.force && request.kind == LedgerRequest::kUnlearn)) {
      plan.outcome.action = LedgerAction::kNotLearned;
      return plan;
    }
    plan.changes.push_back({junk, false});
    if (listed) plan.entry_change = LedgerPlan::kRemove;
    plan.outcome.action = LedgerAction::kUnlearned;
    return plan;
  }
  bool same = had_entry && previous.junk == request.junk;
  bool other = had_entry && previous.junk != request.junk;
  if (!request.force && !request.repeat && same) {
    plan.outcome.action = LedgerAction::kSkipped;
    return plan;
  }
  // A clean entry and a request for junk give two changes: clean unlearned, then junk learned.
  // With force the first is left out, so the clean counts stay while the entry turns to junk.
  if (!request.force && other) {
    plan.changes.push_back({previous.junk, false});
    plan.outcome.action = LedgerAction::kFlipped;
  } else {
    plan.outcome.action = LedgerAction::kLearned;
  }
  plan.changes.push_back({request.junk, true});
  plan.entry_change = LedgerPlan::kRecord;
  plan.entry = {request.junk, request.today};
  return plan;
}

// found_ holds each entry as the batch so far leaves it. When a new message comes twice as junk
// without force or repeat, the first is learned and the second, seeing that entry, is skipped.
// *change is filled only when *has_change is set.
LedgerPlan LedgerView::decide(const std::string &digest,
                              const LedgerRequest &request,
                              XFilterKVSRecordChange *change,
                              bool *has_change) {
  *has_change = false;
  auto it = found_.find(digest);
  if (it == found_.end()) {
    Found f;
    f.present = ledger_->find_raw(digest, &f.raw);
    it = found_.emplace(digest, std::move(f)).first;
  }
  const Found &now = it->second;
  LedgerEntry previous;
  // An entry that does not decode is decided on as if missing, yet the change below still carries
  // its presence and raw bytes.
  bool had_entry = now.present && ledger_decode(now.raw, &previous);
  LedgerPlan plan = ledger_plan(digest, had_entry, previous, request);
  if (plan.changes.empty() || plan.entry_change == LedgerPlan::kKeep)
    return plan;
  // Its entry goes to the journal with the batch's records.
  ledger_->journal(digest);
  bool record = plan.entry_change == LedgerPlan::kRecord;
  *change = {ledger_->kvs(), digest, record ? ledger_encode(plan.entry) : "",
             !record,        true,   now.present,
             now.raw};
  *has_change = true;
  // Must follow the filling of *change, since now refers to this same element and would already
  // show the new state.
  it->second = {record, change->value};
  return plan;
}

// *made is cleared first and filled only when the step succeeded, so it stays empty for a message
// skipped or failed.
LedgerOutcome ledger_learn(Ledger *ledger, XMessageData *tokens,
                           const LedgerRequest &request,
                           std::vector<XFilterBayesChange> *made,
                           const LedgerStepHook *hook) {
  if (made != nullptr) made->clear();
  std::string digest = ledger_digest(tokens);
  // Decided again when another learner changed the entry meanwhile.
  for (int attempt = 0; attempt < kLedgerDecideTries; attempt++) {
    // A new view for each attempt, so that the entry is read again and not taken from the last
    // decision.
    LedgerView view(ledger);
    XFilterKVSRecordChange entry;
    bool has_entry;
    LedgerPlan plan = view.decide(digest, request, &entry, &has_entry);
    // Returns before either hook is called.
    if (plan.changes.empty()) return plan.outcome;
    LedgerOutcome failed = plan.outcome;
    failed.action = LedgerAction::kFailed;
    // The message's changes and its entry are one step of the batch path:
    // all made or none.
    if (hook != nullptr && hook->before && !hook->before(plan.changes, attempt))
      return failed;
    xfilter_bayes_batch_begin();
    xfilter_bayes_batch_add_with(tokens, plan.changes.data(),
                                 plan.changes.size(),
                                 has_entry ? &entry : nullptr);
    int learned = xfilter_bayes_batch_commit(nullptr);
    xfilter_bayes_batch_end();
    // Called for each commit whatever its result, so also for a -3 that leads to another attempt.
    if (hook != nullptr && hook->after) hook->after(learned);
    if (learned == -3) continue;
    if (learned == 0 && made != nullptr) *made = plan.changes;
    return learned == 0 ? plan.outcome : failed;
  }
  LedgerOutcome busy;
  busy.action = LedgerAction::kFailed;
  return busy;
}
