// The ledger of learned messages, seen.db in the data directory: a Depot
// file keyed by a digest of each message's token text, holding the class it
// was learned as and the day. It keeps a message from being counted twice
// when the same mail is learned again, and turns learning a message in the
// other class into moving it there. brenvok itself never reads it.
#ifndef BRENVOK_MAIL_LEDGER_H_
#define BRENVOK_MAIL_LEDGER_H_

#include <string>
#include <string_view>

#include "brenvok-mail/depot-file.h"
#include "filter/filter.h"

inline constexpr char kLedgerFileName[] = "seen.db";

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

// Applies request to one message given as its token text (the output of
// the chain before a learning filter), learning through brenvok's
// learning filters into the open token databases and keeping ledger up to
// date. With force the ledger is not consulted for the decision but still
// records the message's new class.
LedgerOutcome ledger_learn(DepotFile *ledger, XMessageData *tokens,
                           const LedgerRequest &request);

#endif  // BRENVOK_MAIL_LEDGER_H_
