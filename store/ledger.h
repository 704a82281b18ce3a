// The ledger of learned messages, seen.db in the data directory: a Depot
// file keyed by a digest of each message's token text, holding the class it
// was learned as and the day. It keeps a message from being counted twice
// when the same mail is learned again, and turns learning a message in the
// other class into moving it there. brenvok itself never reads it.
#ifndef BRENVOK_STORE_LEDGER_H_
#define BRENVOK_STORE_LEDGER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter/bayes-learn-filter.h"
#include "filter/filter.h"
#include "kvs/kvs.h"
#include "store/failure.h"

// The SHA-256 (64 hex digits) of the token text the chain made of a
// message: the From, To, Cc and Subject attributes and the content, so that
// copies differing only in headers that are not read (Received,
// Return-Path, X-Brenvok) are one message.
std::string ledger_digest(XMessageData *tokens);

struct LedgerEntry {
  bool junk = false;
  std::string date;  // YYYYMMDD, the day it was learned
};

// A ledger value: the class byte, 'j' or 'c', then the date.
std::string ledger_encode(const LedgerEntry &entry);
bool ledger_decode(std::string_view value, LedgerEntry *entry);

// Today as YYYYMMDD, local time.
std::string ledger_today();

enum class LedgerAction {
  kLearned,     // learned, and recorded
  kSkipped,     // already learned in this class: nothing changed
  kFlipped,     // unlearned from the other class, learned in this one
  kUnlearned,   // unlearned (unlearn or forget), and its entry removed
  kNotLearned,  // unlearn or forget of a message the ledger does not hold
                // in that class: nothing changed
  kFailed,      // the learning filter or the ledger failed
};

// "learned", "skipped", "flipped", "unlearned", "not-learned", "failed".
const char *ledger_action_name(LedgerAction action);

struct LedgerRequest {
  enum Kind { kLearn, kUnlearn, kForget } kind = kLearn;
  bool junk = false;   // the class to learn or unlearn (not for kForget)
  bool force = false;  // learn or unlearn whatever the ledger says
  // Learn again a message already learned in this class (training that
  // repeats what it still gets wrong); one from the other class is moved.
  bool repeat = false;
  std::string today;  // date to record
};

struct LedgerOutcome {
  LedgerAction action = LedgerAction::kFailed;
  LedgerEntry previous;  // what the ledger held before, when it held it
  bool had_entry = false;
};

// The ledger file of a data directory, open for reading or writing.
class Ledger {
 public:
  Ledger() = default;
  ~Ledger() { (void)close(); }
  Ledger(const Ledger &) = delete;
  Ledger &operator=(const Ledger &) = delete;

  // Opens path, waiting at most timeout seconds for its lock; writing
  // creates it, and repairs it (keeping a copy, reported in the message of
  // a successful result) when a killed writer left it broken.
  StoreFailure open(const std::string &path, bool writing, double timeout);
  bool is_open() const;

  // The entry under a digest; false when there is none or it cannot be
  // read (which is taken as none).
  bool find(const std::string &digest, LedgerEntry *entry);
  // The raw value under a digest in *raw; false when there is none (or it
  // cannot be read, which is taken as none).
  bool find_raw(const std::string &digest, std::string *raw);
  [[nodiscard]] bool record(const std::string &digest,
                            const LedgerEntry &entry);
  [[nodiscard]] bool remove(const std::string &digest);
  // Every entry, raw; false when the file cannot be read to its end.
  [[nodiscard]] bool walk(
      const std::function<bool(std::string_view key, std::string_view value)>
          &visit);
  int entries() const;
  [[nodiscard]] bool sync();
  // Closes the file (and stops journaling it); closing twice is harmless.
  [[nodiscard]] bool close();
  // Notes in the transaction's journal the entry under digest as it is
  // now, to be put on disk with the batch's other notes.
  void journal(const std::string &digest);
  // The open store, for records written with a batch of counts.
  XFilterKVS *kvs() const { return kvs_.get(); }

 private:
  XFilterKVSPtr kvs_;  // NULL while closed
};

// What the ledger says to do with one message.
struct LedgerPlan {
  LedgerOutcome outcome;  // the action it comes to (kFailed: none yet)
  // The changes to the token databases, in order.
  std::vector<XFilterBayesChange> changes;
  // What the ledger records once the changes are made.
  enum { kKeep, kRecord, kRemove } entry_change = kKeep;
  LedgerEntry entry;  // for kRecord
  std::string digest;
};

// Decides what request means for a message of that digest, of which the
// ledger holds previous (had_entry false: nothing). With force the ledger
// is not consulted for the decision but still records the message's new
// class.
LedgerPlan ledger_plan(const std::string &digest, bool had_entry,
                       const LedgerEntry &previous,
                       const LedgerRequest &request);

// The ledger as the messages decided so far in a batch leave it: each
// message is decided on what the ledger holds under its digest, or on what
// a message before it in the batch made of it.
class LedgerView {
 public:
  explicit LedgerView(Ledger *ledger) : ledger_(ledger) {}

  // Decides request for the message of digest. When the plan changes the
  // message's entry, *change is set to that change, a record written in
  // the same step as the message's counts that expects the entry as this
  // view found it (another learner may change it meanwhile), the entry is
  // noted in the journal, and *has_change is true.
  LedgerPlan decide(const std::string &digest, const LedgerRequest &request,
                    XFilterKVSRecordChange *change, bool *has_change);

 private:
  struct Found {
    bool present;
    std::string raw;
  };
  Ledger *ledger_;
  std::unordered_map<std::string, Found> found_;
};

// How often a message, or a batch, is decided again when other learners
// keep changing the entries it was decided on.
inline constexpr int kLedgerDecideTries = 5;

// What goes with each attempt of a message's step in ledger_learn(): what
// is to change with the counts in that same step (the model of a store on
// a server, staged for it).
struct LedgerStepHook {
  // Called before each attempt's commit with the changes the plan makes
  // and the attempt (0 first; later ones after another learner changed
  // what the step was decided on). False: the message fails, with nothing
  // committed.
  std::function<bool(const std::vector<XFilterBayesChange> &changes,
                     int attempt)>
      before;
  // Called after each attempt's commit with its result: 0 made, -3
  // refused as changed (decided again), -1 failed. Empty: nothing.
  std::function<void(int result)> after;
};

// Applies request to one message given as its token text (the output of
// the chain before a learning filter), learning through brenvok's
// learning filters into the open token databases (the message's changes as
// one step, status.dat written once) and keeping ledger up to date. The
// changes made to the databases go to *made when it is given (none when
// nothing was learned); hook, when given, is told of each attempt.
LedgerOutcome ledger_learn(Ledger *ledger, XMessageData *tokens,
                           const LedgerRequest &request,
                           std::vector<XFilterBayesChange> *made = nullptr,
                           const LedgerStepHook *hook = nullptr);

#endif  // BRENVOK_STORE_LEDGER_H_
