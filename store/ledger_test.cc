/*
 * Runs ledger_learn() against real token databases and a ledger file, and checks that the returned
 * action, the learn counters, the word counts and the ledger entry agree. The fixture opens the
 * databases first and the ledger after them, and closes them in the opposite order. Most tests go
 * through apply(), which fills in a request with a fixed date. State builds up within a test, so
 * the order of its steps matters: a skip, a move or a forget depends on what was learned before
 * it. Digests and the encoding of entries are also tested on their own.
 */
#include "store/ledger.h"

#include <gtest/gtest.h>

#include "filter/testutil.h"
#include "kvs/kvs.h"

namespace {

class LedgerTest : public BayesDbFixture {
 protected:
  void SetUp() override {
    BayesDbFixture::SetUp();
    // Opening for writing creates the file, and a timeout of 0 makes a held lock fail the test at
    // once instead of stalling it.
    ASSERT_TRUE(ledger_.open(file("seen.db"), true, 0).ok());
  }
  // The ledger is closed by hand because its destructor would drop the result, and before the base
  // class tears down what lies beneath it.
  void TearDown() override {
    EXPECT_TRUE(ledger_.close());
    BayesDbFixture::TearDown();
  }

  // Decides and learns one message in a single step. The date is fixed so that a test can compare
  // the recorded entry, and repeat stays false, so learning the same class again is skipped unless
  // force is set.
  LedgerAction apply(XMessageData *m, LedgerRequest::Kind kind, bool junk,
                     bool force = false) {
    LedgerRequest request;
    request.kind = kind;
    request.junk = junk;
    request.force = force;
    request.today = "20261221";
    return ledger_learn(&ledger_, m, request).action;
  }
  // Returns a copy of the counters as they stand now, so a test can keep one from before a step
  // and compare it with a later one.
  XFilterBayesLearnStatus status() {
    XFilterBayesLearnStatus s;
    xfilter_bayes_get_learn_status(&s);
    return s;
  }

  Ledger ledger_;
};

TEST_F(LedgerTest, DigestCoversEveryAttributeAndTheContent) {
  XMessageDataPtr a = tokens("buy now", "offer");
  XMessageDataPtr same = tokens("buy now", "offer");
  XMessageDataPtr body = tokens("buy now!", "offer");
  XMessageDataPtr subject = tokens("buy now", "offers");
  XMessageDataPtr empty_subject = tokens("buy now", "");
  XMessageDataPtr no_subject = tokens("buy now");
  // Subject followed by content reads "offer buy now" here as in the first message; what tells the
  // two apart is where the NUL after the subject falls.
  XMessageDataPtr moved = tokens("now", "offer buy");
  std::string d = ledger_digest(a.get());
  // SHA-256 of no From, To and Cc, then "offer" and "buy now", each with a
  // presence byte before it and its NUL after it: the key ledgers hold.
  EXPECT_EQ(d,
            "1666d414abcbc8c7ce612516becabcae438003d1b814a191ce4e69cb3bfb3f77");
  EXPECT_EQ(ledger_digest(same.get()), d);
  for (XMessageData *m : {body.get(), subject.get(), empty_subject.get(),
                          no_subject.get(), moved.get()})
    EXPECT_NE(ledger_digest(m), d);
  // Both already differ from d; this pair must also differ from each other, which the presence
  // byte ensures, as an empty subject and a missing one add no text.
  EXPECT_NE(ledger_digest(empty_subject.get()),
            ledger_digest(no_subject.get()));
}

TEST_F(LedgerTest, SameClassTwiceCountsOnce) {
  XMessageDataPtr m = tokens("a a b", "hello");
  EXPECT_EQ(apply(m.get(), LedgerRequest::kLearn, true),
            LedgerAction::kLearned);
  EXPECT_EQ(apply(m.get(), LedgerRequest::kLearn, true),
            LedgerAction::kSkipped);
  EXPECT_EQ(status().junk_learned_num, 1);
  // Three words of content and one of subject make 4; the skipped second learning would have made
  // it 8.
  EXPECT_EQ(status().junk_words, 4);
  EXPECT_EQ(xfilter_kvs_fetch_int(junk(), "a"), 2);
  // --force learns it again.
  EXPECT_EQ(apply(m.get(), LedgerRequest::kLearn, true, true),
            LedgerAction::kLearned);
  // The forced learning adds the message's two "a" to the two already there.
  EXPECT_EQ(xfilter_kvs_fetch_int(junk(), "a"), 4);
}

TEST_F(LedgerTest, OtherClassMovesTheMessageAndForgetRestores) {
  // A message that stays learned throughout, so that the counters compared at the end are not zero
  // and a forget that took away too much would show.
  XMessageDataPtr old = tokens("x y", "old");
  ASSERT_EQ(apply(old.get(), LedgerRequest::kLearn, false),
            LedgerAction::kLearned);
  XFilterBayesLearnStatus before = status();

  XMessageDataPtr m = tokens("a a b", "hello");
  EXPECT_EQ(apply(m.get(), LedgerRequest::kLearn, true),
            LedgerAction::kLearned);
  EXPECT_EQ(apply(m.get(), LedgerRequest::kLearn, false),
            LedgerAction::kFlipped);
  EXPECT_EQ(status().junk_learned_num, 0);
  EXPECT_EQ(status().junk_words, 0);
  // The message moved here and the one learned at the start.
  EXPECT_EQ(status().nojunk_learned_num, 2);
  EXPECT_EQ(xfilter_kvs_fetch_int(junk(), "a"), 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(clean(), "a"), 2);
  LedgerEntry entry;
  ASSERT_TRUE(ledger_.find(ledger_digest(m.get()), &entry));
  EXPECT_FALSE(entry.junk);
  EXPECT_EQ(entry.date, "20261221");

  // The class passed here plays no part in a forget: the message leaves the class its entry names.
  EXPECT_EQ(apply(m.get(), LedgerRequest::kForget, false),
            LedgerAction::kUnlearned);
  XFilterBayesLearnStatus after = status();
  EXPECT_EQ(after.junk_words, before.junk_words);
  EXPECT_EQ(after.nojunk_words, before.nojunk_words);
  EXPECT_EQ(after.junk_learned_num, before.junk_learned_num);
  EXPECT_EQ(after.nojunk_learned_num, before.nojunk_learned_num);
  // "a" came from the forgotten message alone and drops to 0, while "x" belongs to the other
  // message and keeps its count.
  EXPECT_EQ(xfilter_kvs_fetch_int(clean(), "a"), 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(clean(), "x"), 1);
  EXPECT_EQ(apply(m.get(), LedgerRequest::kForget, false),
            LedgerAction::kNotLearned);
}

TEST_F(LedgerTest, UnlearnOnlyWhatTheLedgerHoldsUnlessForced) {
  XMessageDataPtr m = tokens("a b");
  EXPECT_EQ(apply(m.get(), LedgerRequest::kUnlearn, true),
            LedgerAction::kNotLearned);
  ASSERT_EQ(apply(m.get(), LedgerRequest::kLearn, true),
            LedgerAction::kLearned);
  // The ledger holds the message as junk, so unlearning it as clean is refused and the junk counts
  // stay for the next step to remove.
  EXPECT_EQ(apply(m.get(), LedgerRequest::kUnlearn, false),
            LedgerAction::kNotLearned);
  EXPECT_EQ(apply(m.get(), LedgerRequest::kUnlearn, true),
            LedgerAction::kUnlearned);
  EXPECT_EQ(status().junk_learned_num, 0);
  EXPECT_EQ(ledger_.entries(), 0);
  XMessageDataPtr other = tokens("c");
  ASSERT_EQ(apply(other.get(), LedgerRequest::kLearn, false),
            LedgerAction::kLearned);
  EXPECT_EQ(apply(other.get(), LedgerRequest::kUnlearn, false, true),
            LedgerAction::kUnlearned);
}

}  // namespace

namespace {

// An entry is exactly nine bytes, a class byte and eight digits. The refused values are an unknown
// class, one digit too few, one too many, a non-digit at the right length, and nothing. Accepted
// values must also encode back to the same bytes.
TEST(LedgerValueTest, OnlyAClassByteAndADateAreAnEntry) {
  static const struct {
    const char *value;
    bool ok;
    bool junk;
  } cases[] = {
      {"j20261221", true, true},    {"c19991231", true, false},
      {"x20261221", false, false},  {"j2026122", false, false},
      {"j202612210", false, false}, {"j2026-221", false, false},
      {"", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    LedgerEntry entry;
    EXPECT_EQ(ledger_decode(c.value, &entry), c.ok);
    if (c.ok) {
      EXPECT_EQ(entry.junk, c.junk);
      EXPECT_EQ(ledger_encode(entry), c.value);
    }
  }
}

TEST_F(LedgerTest, AnEntryThatIsNotOneIsLearnedOver) {
  XMessageDataPtr m = tokens("a b");
  std::string key = ledger_digest(m.get());
  // Written past the ledger, as a damaged or foreign file would hold it.
  ASSERT_TRUE(ledger_.close());
  {
    // The ledger was closed above because this open waits 0 seconds for the lock; the block ends
    // before the ledger is opened again, so that raw is gone by then.
    int error;
    XFilterKVSPtr raw(xfilter_kvs_open_bounded(file("seen.db").c_str(),
                                               XFILTER_KVS_UPDATE, 0, &error));
    ASSERT_NE(raw, nullptr);
    // The value begins like a good entry, "j20261221", but five more digits follow, so a decoder
    // that looked at the first nine bytes alone would take it.
    ASSERT_EQ(xfilter_kvs_put(raw.get(), key, "j2026122112345"), 0);
  }
  ASSERT_TRUE(ledger_.open(file("seen.db"), true, 0).ok());
  // kLearned rather than kSkipped shows that the bad value counts as no entry; the skip that
  // follows shows that a good entry has replaced it.
  EXPECT_EQ(apply(m.get(), LedgerRequest::kLearn, true),
            LedgerAction::kLearned);
  EXPECT_EQ(apply(m.get(), LedgerRequest::kLearn, true),
            LedgerAction::kSkipped);
  EXPECT_EQ(status().junk_learned_num, 1);
}

}  // namespace

namespace {

// The hook of a message's step hears of each attempt: before it with the
// changes the plan makes, after it with the result; a hook that refuses
// fails the message with nothing learned.
TEST_F(LedgerTest, TheStepHookHearsOfEachAttemptAndMayRefuseIt) {
  XMessageDataPtr m = tokens("cheap pills", "offer");
  LedgerRequest request;
  request.kind = LedgerRequest::kLearn;
  request.junk = true;
  request.today = "20261221";
  std::vector<std::string> heard;
  // The hook captures this by reference, so the same hook first refuses and later allows the step.
  bool allow = false;
  LedgerStepHook hook;
  hook.before = [&](const std::vector<XFilterBayesChange> &changes,
                    int attempt) {
    std::string said = "before " + std::to_string(attempt) + ":";
    for (const XFilterBayesChange &c : changes)
      said += std::string(c.is_learn ? " learn " : " unlearn ") +
              (c.is_junk ? "junk" : "clean");
    heard.push_back(said);
    return allow;
  };
  hook.after = [&](int result) {
    heard.push_back("after " + std::to_string(result));
  };
  // Filled beforehand to show that a failed message empties the list instead of leaving old
  // changes in it.
  std::vector<XFilterBayesChange> made = {{true, true}};
  EXPECT_EQ(ledger_learn(&ledger_, m.get(), request, &made, &hook).action,
            LedgerAction::kFailed);
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(status().junk_learned_num, 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(junk(), "cheap"), 0);
  LedgerEntry entry;
  EXPECT_FALSE(ledger_.find(ledger_digest(m.get()), &entry));
  allow = true;
  EXPECT_EQ(ledger_learn(&ledger_, m.get(), request, &made, &hook).action,
            LedgerAction::kLearned);
  // One change, not two: the list is set anew for each call, not appended to.
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(status().junk_learned_num, 1);
  // Moved to the other class: both changes, in one step.
  request.junk = false;
  EXPECT_EQ(ledger_learn(&ledger_, m.get(), request, &made, &hook).action,
            LedgerAction::kFlipped);
  // Already learned so: no step, and nothing heard.
  EXPECT_EQ(ledger_learn(&ledger_, m.get(), request, &made, &hook).action,
            LedgerAction::kSkipped);
  // The first line is the refused attempt, which has no "after" because nothing was committed. The
  // second and third are the learning, the last two the move, with both changes under one
  // "before". Each attempt is 0, as no other learner interferes.
  EXPECT_EQ(heard,
            (std::vector<std::string>{
                "before 0: learn junk", "before 0: learn junk", "after 0",
                "before 0: unlearn junk learn clean", "after 0"}));
}

}  // namespace
