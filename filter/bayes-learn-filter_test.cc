/*
 * Tests learning and unlearning of messages as junk or clean, alone and in batches, against real
 * stores and against stores that fail on demand. A test builds a message, sends it through a learn
 * or unlearn filter, or adds it to a batch, and then compares three things that have to agree: the
 * token records, the counters in memory and status.dat. The first group runs on a fixture from
 * testutil. The second swaps in an in-memory engine whose failures are armed through global
 * variables, and checks that a failed step leaves nothing half done. Batched changes are written
 * at commit, so a batch test goes through begin, add, commit and end in that order.
 */
#include "filter/bayes-learn-filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "filter/testutil.h"
#include "kvs/kvs.h"

namespace {

// Every count record of a store, sorted by key.
std::map<std::string, int> records(XFilterKVS *kvs) {
  std::map<std::string, int> all;
  // The callback captures nothing, so it converts to the plain function pointer the walk takes;
  // the map travels through the data argument instead. Counts are read with a fetch by key inside
  // the walk, not from the value handed over.
  xfilter_kvs_foreach(
      kvs,
      [](XFilterKVS *k, const char *key, const void *, int, void *data) {
        (*static_cast<std::map<std::string, int> *>(data))[key] =
            xfilter_kvs_fetch_int(k, key);
        return 0;
      },
      &all);
  return all;
}

// Adds two shortcuts to the database fixture: run() sends a message through a newly made filter,
// and counters() takes a snapshot of the counters, so two calls around a change can be compared.
class LearnTest : public BayesDbFixture {
 protected:
  // Makes a new filter and result for each call and releases both on return; msgdata stays the
  // caller's. Besides returning the status, it checks on each call that the result carries the
  // same status and that learning hands on no message data.
  int run(XFilter *(*make)(void), XMessageData *msgdata) {
    XFilterPtr filter(make());
    XFilterResultPtr result(xfilter_result_new());
    int status = xfilter_exec(filter.get(), msgdata, result.get());
    EXPECT_EQ(xfilter_result_get_status(result.get()), status);
    EXPECT_EQ(xfilter_result_get_message_data(result.get()), nullptr);
    return status;
  }
  XFilterBayesLearnStatus counters() {
    XFilterBayesLearnStatus s;
    xfilter_bayes_get_learn_status(&s);
    return s;
  }
};

TEST_F(LearnTest, LearningCountsEveryOccurrenceAndUnlearningRestores) {
  XMessageDataPtr base = tokens("x y", nullptr);
  ASSERT_EQ(run(xfilter_bayes_learn_junk_filter_new, base.get()),
            XF_NO_VERDICT);
  // The second message adds four words: a twice, b once and Subject*a once. Subject tokens have
  // keys of their own, so the subject's a does not raise the body's a to 3. With x and y the sum
  // is 6, over two messages.
  XMessageDataPtr m = tokens("a a b", "a");
  ASSERT_EQ(run(xfilter_bayes_learn_junk_filter_new, m.get()), XF_NO_VERDICT);
  EXPECT_EQ(records(junk()),
            (std::map<std::string, int>{
                {"a", 2}, {"b", 1}, {"Subject*a", 1}, {"x", 1}, {"y", 1}}));
  EXPECT_EQ(counters().junk_words, 6);
  EXPECT_EQ(counters().junk_learned_num, 2);
  EXPECT_TRUE(records(clean()).empty());
  EXPECT_EQ(read_file(file("status.dat")),
            "version=1\njunk_words_sum=6\njunk_learn_count=2\n"
            "clean_words_sum=0\nclean_learn_count=0\n");

  // Taking the four words back brings the sum from 6 to 2. Records that reach zero must be gone
  // from the store, not kept with a count of 0, or the comparison with x and y alone would fail.
  ASSERT_EQ(run(xfilter_bayes_unlearn_junk_filter_new, m.get()), XF_NO_VERDICT);
  EXPECT_EQ(records(junk()), (std::map<std::string, int>{{"x", 1}, {"y", 1}}));
  EXPECT_EQ(counters().junk_words, 2);
  EXPECT_EQ(counters().junk_learned_num, 1);
  EXPECT_EQ(read_file(file("status.dat")),
            "version=1\njunk_words_sum=2\njunk_learn_count=1\n"
            "clean_words_sum=0\nclean_learn_count=0\n");
}

TEST_F(LearnTest, UnlearningRecomputesTheSumFromTheDatabase) {
  // The counter may disagree with the database; unlearning trusts the data.
  xfilter_kvs_set_int(clean(), "kept", 7);
  // The counter is set to 1000 while the store holds 7. Unlearning takes one from kept, and gone
  // has no record to lower, so the recomputed sum is 6; subtracting from the counter would give
  // 998 or 999. The message count starts at 0 and has to stay there.
  XFilterBayesLearnStatus off = counters();
  off.nojunk_words = 1000;
  off.nojunk_learned_num = 0;
  xfilter_bayes_set_learn_status(&off);
  XMessageDataPtr m = tokens("gone kept");
  ASSERT_EQ(run(xfilter_bayes_unlearn_clean_filter_new, m.get()),
            XF_NO_VERDICT);
  EXPECT_EQ(records(clean()), (std::map<std::string, int>{{"kept", 6}}));
  EXPECT_EQ(counters().nojunk_words, 6);
  EXPECT_EQ(counters().nojunk_learned_num, 0) << "never below 0";
}

// Every record of a store, for comparing two.
std::map<std::string, int> records_of(XFilterKVS *kvs) {
  // Unlike records(), this decodes the bytes the walk hands over and makes no fetch. A value that
  // is not four bytes long is entered as 0, so its key still takes part in the comparison.
  std::map<std::string, int> all;
  xfilter_kvs_foreach(
      kvs,
      [](XFilterKVS *, const char *key, const void *value, int size,
         void *data) {
        int count = 0;
        if (size == 4) memcpy(&count, value, 4);
        (*static_cast<std::map<std::string, int> *>(data))[key] = count;
        return 0;
      },
      &all);
  return all;
}

TEST_F(LearnTest, ABatchLearnsAndUnlearnsWhatOneByOneDoes) {
  // The empty text still has a subject, so it brings tokens and counts as a message. Tokens shared
  // between texts, such as a, b and c, make the batch add up counts from several messages under
  // one key.
  const char *texts[] = {"a a b c", "b c d", "", "a e e e", "f"};
  // The batch into the junk store, one by one into the clean store.
  xfilter_bayes_batch_begin();
  for (const char *text : texts) {
    XMessageDataPtr m = tokens(text, "a subject");
    ASSERT_EQ(run(xfilter_bayes_learn_junk_filter_new, m.get()), XF_NO_VERDICT);
  }
  EXPECT_TRUE(records_of(junk()).empty()) << "nothing before the commit";
  // A null argument means the caller does not ask which message failed. The batch is ended before
  // the clean loop starts, so that the filters there write at once and give the one by one result
  // to compare with.
  EXPECT_EQ(xfilter_bayes_batch_commit(nullptr), 0);
  xfilter_bayes_batch_end();
  for (const char *text : texts) {
    XMessageDataPtr m = tokens(text, "a subject");
    ASSERT_EQ(run(xfilter_bayes_learn_clean_filter_new, m.get()),
              XF_NO_VERDICT);
  }
  EXPECT_EQ(records_of(junk()), records_of(clean()));
  XFilterBayesLearnStatus s = counters();
  EXPECT_EQ(s.junk_words, s.nojunk_words);
  EXPECT_EQ(s.junk_learned_num, 5);
  EXPECT_EQ(s.nojunk_learned_num, 5);

  xfilter_bayes_batch_begin();
  // Unlearning text 3 twice asks for more than was learned: e stands at 3 and is asked to give up
  // 6, and the body's a stands at 3 and is asked for 4. Both ways have to treat the excess alike.
  // The message count goes from 5 to 2.
  for (int i : {0, 3, 3}) {  // one of them twice
    XMessageDataPtr m = tokens(texts[i], "a subject");
    ASSERT_EQ(run(xfilter_bayes_unlearn_junk_filter_new, m.get()),
              XF_NO_VERDICT);
  }
  EXPECT_EQ(xfilter_bayes_batch_commit(nullptr), 0);
  xfilter_bayes_batch_end();
  for (int i : {0, 3, 3}) {
    XMessageDataPtr m = tokens(texts[i], "a subject");
    ASSERT_EQ(run(xfilter_bayes_unlearn_clean_filter_new, m.get()),
              XF_NO_VERDICT);
  }
  EXPECT_EQ(records_of(junk()), records_of(clean()));
  s = counters();
  EXPECT_EQ(s.junk_words, s.nojunk_words);
  EXPECT_EQ(s.junk_learned_num, 2);
  EXPECT_EQ(s.nojunk_learned_num, 2);
  EXPECT_EQ(read_file(file("status.dat")),
            "version=1\njunk_words_sum=" + std::to_string(s.junk_words) +
                "\njunk_learn_count=2\nclean_words_sum=" +
                std::to_string(s.nojunk_words) + "\nclean_learn_count=2\n");
}

// Messages that make different changes in one batch, with runs of the
// same change gathered into one table: the batch leaves the stores and
// counters as the messages learned one at a time leave them.
TEST_F(LearnTest, ABatchOfMixedChangesDoesWhatItsMessagesDoOneByOne) {
  const char *texts[] = {"a a b", "b c", "c d d", "a e", "f g", "g h h"};
  // In a change the first value picks the store (true for junk) and the second the direction (true
  // for learning). A move is therefore two changes on one message: unlearn from clean, then learn
  // as junk.
  const XFilterBayesChange learn_junk = {true, true};
  const XFilterBayesChange move_to_junk[] = {{false, false}, {true, true}};
  const XFilterBayesChange unlearn_junk = {true, false};
  struct Step {
    int text;
    const XFilterBayesChange *changes;
    size_t n;
  };
  // Runs of one and of several messages, alternating stores and ways.
  const Step steps[] = {
      {0, &learn_junk, 1},   {1, &learn_junk, 1},   {2, move_to_junk, 2},
      {3, &learn_junk, 1},   {4, &learn_junk, 1},   {5, &learn_junk, 1},
      {0, &unlearn_junk, 1}, {1, &unlearn_junk, 1}, {3, move_to_junk, 2},
      {4, move_to_junk, 2},  {5, &unlearn_junk, 1},
  };
  // ASSERT_EQ returns from the function it stands in and needs that to return void, which this
  // lambda does. A failure ends the lambda but not the test that called it.
  auto learn_all_clean = [&] {
    for (const char *text : texts) {
      XMessageDataPtr m = tokens(text, "s");
      ASSERT_EQ(run(xfilter_bayes_learn_clean_filter_new, m.get()),
                XF_NO_VERDICT);
    }
  };
  struct Outcome {
    std::map<std::string, int> junk, clean;
    XFilterBayesLearnStatus status;
    bool operator==(const Outcome &) const = default;
  };
  // Starts by learning the six texts as clean, so the moves have something to take out. Then it
  // applies the same steps either inside one batch or with a batch opened, committed and ended
  // around each step, and returns the state reached.
  auto apply = [&](bool one_batch) {
    learn_all_clean();
    if (one_batch) xfilter_bayes_batch_begin();
    for (const Step &step : steps) {
      if (!one_batch) xfilter_bayes_batch_begin();
      XMessageDataPtr m = tokens(texts[step.text], "s");
      // In the single batch, m is destroyed at the end of each round, long before the commit. The
      // batch must therefore have taken what it needs from the message by the time this call
      // returns.
      xfilter_bayes_batch_add(m.get(), step.changes, step.n);
      if (!one_batch) {
        EXPECT_EQ(xfilter_bayes_batch_commit(nullptr), 0);
        xfilter_bayes_batch_end();
      }
    }
    if (one_batch) {
      EXPECT_EQ(xfilter_bayes_batch_commit(nullptr), 0);
      xfilter_bayes_batch_end();
    }
    return Outcome{records_of(junk()), records_of(clean()), counters()};
  };
  Outcome batched = apply(true);
  // The second pass needs empty stores and zero counters, or it would add to what the first pass
  // left. The stores are closed, the state is reset and a new directory is opened before it runs.
  xfilter_bayes_db_done();
  xfilter_bayes_db_reset();
  ScopedTempDir other;
  ASSERT_EQ(xfilter_bayes_db_init(other.path().c_str()), 0);
  Outcome alone = apply(false);
  EXPECT_EQ(batched, alone);
  // Two empty outcomes would also be equal, so the result is checked by itself too. Junk gains
  // five learned and three moved messages and loses three, giving 5; clean starts with six and
  // loses the three moved, giving 3.
  EXPECT_FALSE(batched.junk.empty());
  EXPECT_EQ(batched.status.junk_learned_num, 5);
  EXPECT_EQ(batched.status.nojunk_learned_num, 3);
}

TEST_F(LearnTest, MessageWithoutTokensStillCounts) {
  XMessageDataPtr m = tokens("   ");
  ASSERT_EQ(run(xfilter_bayes_learn_clean_filter_new, m.get()), XF_NO_VERDICT);
  EXPECT_EQ(counters().nojunk_learned_num, 1);
  EXPECT_EQ(counters().nojunk_words, 0);
  EXPECT_TRUE(records(clean()).empty());
}

TEST_F(LearnTest, TextTypeInAnyCaseIsLearnedOtherTypesChangeNothing) {
  XMessageDataPtr upper = tokens("w", nullptr, "TEXT/PLAIN");
  EXPECT_EQ(run(xfilter_bayes_learn_clean_filter_new, upper.get()),
            XF_NO_VERDICT);
  EXPECT_EQ(records(clean()), (std::map<std::string, int>{{"w", 1}}));

  // The file is read before the refused messages and compared whole afterwards, so a filter that
  // rejects the type must leave the saved counters alone as well as the records.
  std::string before = read_file(file("status.dat"));
  XMessageDataPtr binary = tokens("w", nullptr, "application/octet-stream");
  for (auto make : {xfilter_bayes_learn_junk_filter_new,
                    xfilter_bayes_learn_clean_filter_new,
                    xfilter_bayes_unlearn_junk_filter_new,
                    xfilter_bayes_unlearn_clean_filter_new}) {
    EXPECT_EQ(run(make, binary.get()), XF_TYPE_ERROR);
  }
  EXPECT_EQ(records(clean()), (std::map<std::string, int>{{"w", 1}}));
  EXPECT_EQ(read_file(file("status.dat")), before);
  EXPECT_EQ(counters().nojunk_learned_num, 1);
}

TEST_F(LearnTest, ClosedDatabasesAndNullResultAreErrors) {
  xfilter_bayes_db_done();
  LogCapture log;
  XMessageDataPtr m = tokens("w");
  EXPECT_EQ(run(xfilter_bayes_learn_junk_filter_new, m.get()), XF_ERROR);
  // The databases are still closed here, yet the log shows the complaint about the null result and
  // no second one about the database. The argument is thus checked before the stores are.
  EXPECT_EQ(xfilter_bayes_learn(nullptr, m.get(), nullptr, true, true),
            XF_ERROR);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "xfilter_bayes_learn: Cannot open database",
                "xfilter_bayes_learn: assertion 'result != NULL' failed"}));
  EXPECT_EQ(log.entries()[0].level, G_LOG_LEVEL_WARNING);
}

TEST_F(LearnTest, FailedUpdateIsReportedAndTheRestIsLearned) {
  // Three bytes cannot be read as a four-byte count, so adding to odd fails. The message is still
  // accepted: fine is stored, and the sum rises by 3, two of them for odd. A write that the store
  // itself refuses is treated differently, as FailedLearnTest shows.
  ASSERT_EQ(xfilter_kvs_insert(junk(), "odd", "abc", 3), 0);  // not a count
  LogCapture log;
  XMessageDataPtr m = tokens("odd odd fine");
  EXPECT_EQ(run(xfilter_bayes_learn_junk_filter_new, m.get()), XF_NO_VERDICT);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"database update error"}));
  EXPECT_EQ(xfilter_kvs_fetch_int(junk(), "fine"), 1);
  EXPECT_EQ(counters().junk_words, 3) << "the failed token still counts";
}

TEST_F(LearnTest, ConstructorsNameTheFiltersAndDebugTellsTheDirection) {
  static const struct {
    XFilter *(*make)(void);
    const char *name;
    const char *debug;
  } cases[] = {
      {xfilter_bayes_learn_junk_filter_new, "bayes-learn-junk",
       "learning junk message\n"},
      {xfilter_bayes_learn_clean_filter_new, "bayes-learn-clean",
       "learning clean message\n"},
      {xfilter_bayes_unlearn_junk_filter_new, "bayes-unlearn-junk",
       "unlearning junk message\n"},
      {xfilter_bayes_unlearn_clean_filter_new, "bayes-unlearn-clean",
       "unlearning clean message\n"},
  };
  for (const auto &c : cases) {
    XFilterPtr filter(c.make());
    EXPECT_STREQ(xfilter_get_name(filter.get()), c.name);
    EXPECT_EQ(xfilter_get_type(filter.get()), XF_CONTENT);
    XMessageDataPtr m = tokens("");
    // Debug mode is global, so it is switched off again before the next filter is tried. Just the
    // start of the captured text is compared, which leaves open what else the filter prints after
    // the line naming the direction.
    xfilter_set_debug_mode(1);
    StreamCapture err(stderr);
    run(c.make, m.get());
    std::string debug = err.text();
    xfilter_set_debug_mode(0);
    EXPECT_EQ(debug.substr(0, strlen(c.debug)), c.debug);
  }
}

TEST_F(LearnTest, MillionTokenMessageIsLearned) {
  std::string text = million_tokens();
  XMessageDataPtr m = tokens(text.c_str());
  ASSERT_EQ(run(xfilter_bayes_learn_junk_filter_new, m.get()), XF_NO_VERDICT);
  // The sum counts occurrences and the record count counts distinct tokens: 20,000 tokens at 50
  // occurrences each make the 1,000,000.
  EXPECT_EQ(counters().junk_words, 1000000);
  EXPECT_EQ(xfilter_kvs_get_record_size(junk()), 20000);
  EXPECT_EQ(xfilter_kvs_fetch_int(junk(), "t19999"), 50);
}

// An engine that keeps its records in memory and can be made to fail: on the
// n-th write (insert, update or delete) from now, or in every walk.
struct FlakyStore {
  // Values are kept as raw bytes, so two snapshots of a store compare byte for byte, and a test
  // can put a store back by assigning a saved map.
  std::map<std::string, std::string> records;
};
// The junk and clean stores share this one countdown, so a step that writes to both can be made to
// fail in the second. Being global, it outlives a test and has to be reset between tests.
int writes_until_failure = -1;  // -1: never
bool walks_fail = false;
std::string poisoned_key;  // every write of this key fails

// Set to 3, the countdown goes to 2, then 1, then 0, and the third write fails. The next write
// takes it to -1, after which nothing more fails, so the writes that undo a failed step get
// through. A poisoned key fails on each attempt and does not move the countdown.
bool write_fails(const char *key = "") {
  if (!poisoned_key.empty() && poisoned_key == key) return true;
  if (writes_until_failure < 0) return false;
  return --writes_until_failure == 0;
}
// The cast holds just for stores opened by flaky_open, which put a FlakyStore in the handle.
FlakyStore *flaky(XFilterKVS *kvs) {
  return static_cast<FlakyStore *>(xfilter_kvs_get_handle(kvs));
}
// The file name is passed on to the handle but nothing is read from disk, so each opened store
// starts empty. The FlakyStore belongs to the handle until flaky_close deletes it, and its records
// go with it.
XFilterKVS *flaky_open(const char *file) {
  return xfilter_kvs_handle_new(file, new FlakyStore);
}
int flaky_close(XFilterKVS *kvs) {
  delete flaky(kvs);
  return 0;
}
int flaky_insert(XFilterKVS *kvs, const char *key, const void *value,
                 int size) {
  // A key that exists is refused before write_fails() is asked, so this refusal does not use up a
  // step of the countdown. Deleting a missing key works the same way.
  if (flaky(kvs)->records.count(key) != 0 || write_fails(key)) return -1;
  flaky(kvs)->records[key].assign(static_cast<const char *>(value), size);
  return 0;
}
int flaky_delete(XFilterKVS *kvs, const char *key) {
  if (flaky(kvs)->records.count(key) == 0 || write_fails(key)) return -1;
  flaky(kvs)->records.erase(key);
  return 0;
}
int flaky_update(XFilterKVS *kvs, const char *key, const void *value,
                 int size) {
  // Creates the record when the key is missing, where flaky_insert and flaky_delete are strict
  // about whether it exists.
  if (write_fails(key)) return -1;
  flaky(kvs)->records[key].assign(static_cast<const char *>(value), size);
  return 0;
}
int flaky_fetch(XFilterKVS *kvs, const char *key, void *buf, int size) {
  // Returns -1 for a missing key, otherwise the number of bytes copied, which is cut to size when
  // the stored value is longer than the buffer.
  auto it = flaky(kvs)->records.find(key);
  if (it == flaky(kvs)->records.end()) return -1;
  int n = std::min<int>(size, it->second.size());
  memcpy(buf, it->second.data(), n);
  return n;
}
int flaky_size(XFilterKVS *kvs) { return flaky(kvs)->records.size(); }
int flaky_foreach(XFilterKVS *kvs, XFilterKVSForeachFunc func, void *data) {
  // A failing walk reports -1 without calling func at all, so it differs from a walk over an empty
  // store just by its return value. Otherwise a negative return from func ends the walk early and
  // still counts as success. func must not delete the record it is given, since the loop still
  // stands on it.
  if (walks_fail) return -1;
  for (const auto &[k, v] : flaky(kvs)->records)
    if (func(kvs, k.c_str(), v.data(), v.size(), data) < 0) break;
  return 0;
}

// Each test starts from a junk store with one message already learned, and a snapshot of its
// records, status.dat and counters. The tests then arm a failure and check what is left against
// that snapshot.
class FailedLearnTest : public testing::Test {
 protected:
  void SetUp() override {
    // The table is static because the engine is called long after SetUp returns. It has to be set
    // before the database is opened, so that both stores are created by flaky_open.
    static const XFilterKVSEngine engine = {
        flaky_open,  flaky_close, flaky_insert, flaky_delete, flaky_update,
        flaky_fetch, nullptr,     nullptr,      flaky_size,   flaky_foreach};
    xfilter_kvs_set_engine(&engine);
    bayes_state() = BayesState{};
    writes_until_failure = -1;
    walks_fail = false;
    ASSERT_EQ(xfilter_bayes_db_init(dir_.path().c_str()), 0);
    // What the store holds before the message that fails.
    XMessageDataPtr earlier(
        xfilter_message_data_new("a a b kept", "text/plain"));
    xfilter_message_data_set_attribute(earlier.get(), XMD_SUBJECT, "offer", 0);
    ASSERT_EQ(learn(xfilter_bayes_learn_junk_filter_new, earlier.get()),
              XF_NO_VERDICT);
    // The earlier message leaves a at 2 and b, kept and Subject*offer at 1 each: four records, a
    // sum of 5 and one learned message. The snapshot is taken after learning, so later comparisons
    // include these counts.
    before_records_ = flaky(junk())->records;
    before_status_ = read_file(dir_.file("status.dat"));
    xfilter_bayes_get_learn_status(&before_counters_);
  }
  void TearDown() override {
    // Failures are disarmed first, so that nothing done while closing can trip over them. The
    // stores are closed while the flaky engine is still in place, and after that the usual engine
    // is registered again for the tests that follow.
    writes_until_failure = -1;
    walks_fail = false;
    poisoned_key.clear();
    xfilter_bayes_db_done();
    bayes_state() = BayesState{};
    xfilter_kvs_qdbm_register();
  }

  static XFilterKVS *junk() { return bayes_state().junk_kvs; }
  static XFilterKVS *clean() { return bayes_state().clean_kvs; }
  static int learn(XFilter *(*make)(void), XMessageData *msgdata) {
    XFilterPtr filter(make());
    XFilterResultPtr result(xfilter_result_new());
    return xfilter_exec(filter.get(), msgdata, result.get());
  }
  // The store, status.dat and the counters are as before the message.
  void expect_unchanged() {
    // Looks at the junk records and junk counters. The clean counters are covered through
    // status.dat, but clean records are not compared, so a test that changes them has to check
    // them itself.
    EXPECT_EQ(flaky(junk())->records, before_records_);
    EXPECT_EQ(read_file(dir_.file("status.dat")), before_status_);
    XFilterBayesLearnStatus now;
    xfilter_bayes_get_learn_status(&now);
    EXPECT_EQ(now.junk_words, before_counters_.junk_words);
    EXPECT_EQ(now.junk_learned_num, before_counters_.junk_learned_num);
  }

  ScopedTempDir dir_;
  std::map<std::string, std::string> before_records_;
  std::string before_status_;
  XFilterBayesLearnStatus before_counters_;
};

TEST_F(FailedLearnTest, FailedTokenWriteMidMessageLeavesNoPartialCounts) {
  // Learning "a b new1 new2 Subject*offer Subject*more" writes six records;
  // unlearning "a b kept gone" writes three (gone is not there).
  static const struct {
    XFilter *(*make)(void);
    const char *content;
    const char *subject;
    int writes;
  } cases[] = {
      {xfilter_bayes_learn_junk_filter_new, "a b new1 new2", "offer more", 6},
      {xfilter_bayes_unlearn_junk_filter_new, "a b kept gone", nullptr, 3},
  };
  for (const auto &c : cases) {
    // Tries the failure at each write of the message in turn, the first and the last included.
    // Engine writes take effect at once, so with n = 3 two records have already changed when the
    // failure comes, and they have to be put back.
    for (int n = 1; n <= c.writes; n++) {
      SCOPED_TRACE(std::string(c.content) + ", failing write " +
                   std::to_string(n));
      XMessageDataPtr m(xfilter_message_data_new(c.content, "text/plain"));
      if (c.subject != nullptr)
        xfilter_message_data_set_attribute(m.get(), XMD_SUBJECT, c.subject, 0);
      LogCapture log;
      writes_until_failure = n;
      EXPECT_EQ(learn(c.make, m.get()), XF_ERROR);
      writes_until_failure = -1;
      EXPECT_EQ(log.messages(),
                (std::vector<std::string>{"database update error"}));
      expect_unchanged();
    }
    // The same message goes through once the store takes writes again.
    XMessageDataPtr m(xfilter_message_data_new(c.content, "text/plain"));
    EXPECT_EQ(learn(c.make, m.get()), XF_NO_VERDICT);
    EXPECT_NE(flaky(junk())->records, before_records_);
    // Start the next case from the same store.
    flaky(junk())->records = before_records_;
    // The records, the counters and status.dat have to be put back together. With one of them left
    // over from the successful run, the next case would fail its first comparison for a reason of
    // its own.
    bayes_state().junk_words_sum = before_counters_.junk_words;
    bayes_state().junk_learn_count = before_counters_.junk_learned_num;
    ASSERT_EQ(xfilter_bayes_write_status(), 0);
  }
}

TEST_F(FailedLearnTest, WalkThatFailsIsNotTakenForAnEmptyStore) {
  XMessageDataPtr m(xfilter_message_data_new("a kept", "text/plain"));
  LogCapture log;
  // Unlearning gets the new sum by walking the store. Without a and kept the sum should be 3; a
  // failed walk taken for an empty store would give 0 and save it.
  walks_fail = true;
  EXPECT_EQ(learn(xfilter_bayes_unlearn_junk_filter_new, m.get()), XF_ERROR);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"database update error"}));
  expect_unchanged();
}

TEST_F(FailedLearnTest, StatusThatCannotBeWrittenTakesTheTokensBack) {
  // A directory with the temporary file's name makes opening that file for writing fail, also for
  // a user whom file permissions would not stop. The failure lies outside the store, so its writes
  // succeed and have to be undone.
  ASSERT_EQ(g_mkdir(dir_.file("status.dat.tmp").c_str(), 0700), 0);
  for (auto make : {xfilter_bayes_learn_junk_filter_new,
                    xfilter_bayes_unlearn_junk_filter_new}) {
    XMessageDataPtr m(xfilter_message_data_new("a b new", "text/plain"));
    StreamCapture err(stderr);
    EXPECT_EQ(learn(make, m.get()), XF_ERROR);
    EXPECT_EQ(err.text(), "fopen: Is a directory\n");
    expect_unchanged();
  }
}

TEST_F(FailedLearnTest,
       BatchThatFailsIsLearnedOneByOneUpToTheMessageThatFails) {
  poisoned_key = "poison";
  xfilter_bayes_batch_begin();
  for (const char *text : {"first a", "second a", "poison a", "fourth a"}) {
    XMessageDataPtr m(xfilter_message_data_new(text, "text/plain"));
    ASSERT_EQ(learn(xfilter_bayes_learn_junk_filter_new, m.get()),
              XF_NO_VERDICT);
  }
  // Entries are counted per message and not merged by token: four messages with two tokens each
  // make 8, though a is the same token in all four. Adding the poisoned message succeeds, since
  // nothing is written before the commit.
  EXPECT_EQ(xfilter_bayes_batch_size(), 4u);
  EXPECT_EQ(xfilter_bayes_batch_entries(), 8u);
  // 99 is no index in this batch, so the later check for 2, the place of the poisoned message
  // counted from 0, proves that the commit set it.
  size_t failed = 99;
  std::string err;
  {
    StreamCapture capture(stderr);
    EXPECT_EQ(xfilter_bayes_batch_commit(&failed), -1);
    err = capture.text();
  }
  xfilter_bayes_batch_end();
  EXPECT_EQ(failed, 2u);
  // The first two are learned and counted, nothing of the rest.
  std::map<std::string, std::string> records = flaky(junk())->records;
  EXPECT_EQ(records.count("first"), 1u);
  EXPECT_EQ(records.count("second"), 1u);
  EXPECT_EQ(records.count("fourth"), 0u);
  XFilterBayesLearnStatus now;
  xfilter_bayes_get_learn_status(&now);
  EXPECT_EQ(now.junk_learned_num, before_counters_.junk_learned_num + 2);
  // Two messages of two words each were learned before the failure, hence 4. The a of the poisoned
  // message must not be counted, even if it was written before the poisoned key was reached.
  EXPECT_EQ(now.junk_words, before_counters_.junk_words + 4);
  EXPECT_NE(read_file(dir_.file("status.dat"))
                .find("junk_learn_count=" +
                      std::to_string(now.junk_learned_num) + "\n"),
            std::string::npos);
  // The failure is told once, by the message that fails.
  size_t first = err.find("database update error");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("database update error", first + 1), std::string::npos)
      << err;
}

// For a run of messages that do not depend on each other, the messages
// after one that fails are learned still; each failure is told.
TEST_F(FailedLearnTest, EachMessageOfAFailedBatchIsLearnedButThoseThatFail) {
  poisoned_key = "poison";
  xfilter_bayes_batch_begin();
  for (const char *text :
       {"first a", "poison x", "third a", "poison y", "fifth a"}) {
    XMessageDataPtr m(xfilter_message_data_new(text, "text/plain"));
    ASSERT_EQ(learn(xfilter_bayes_learn_junk_filter_new, m.get()),
              XF_NO_VERDICT);
  }
  // Starts with a value that is not a failed index: the commit has to replace the contents of the
  // list, not append to them. It returns -1 although three of the five messages are learned.
  std::vector<size_t> failed = {99};
  {
    StreamCapture capture(stderr);
    EXPECT_EQ(xfilter_bayes_batch_commit_each(&failed), -1);
  }
  xfilter_bayes_batch_end();
  EXPECT_EQ(failed, (std::vector<size_t>{1, 3}));
  std::map<std::string, std::string> records = flaky(junk())->records;
  for (const char *learned : {"first", "third", "fifth"})
    EXPECT_EQ(records.count(learned), 1u) << learned;
  EXPECT_EQ(records.count("x") + records.count("y"), 0u);
  XFilterBayesLearnStatus now;
  xfilter_bayes_get_learn_status(&now);
  EXPECT_EQ(now.junk_learned_num, before_counters_.junk_learned_num + 3);
  poisoned_key.clear();
}

TEST_F(FailedLearnTest, BatchWhoseStepFailsOnceIsStillLearnedWhole) {
  xfilter_bayes_batch_begin();
  for (const char *text : {"one x", "two x", "three x"}) {
    XMessageDataPtr m(xfilter_message_data_new(text, "text/plain"));
    ASSERT_EQ(learn(xfilter_bayes_learn_junk_filter_new, m.get()),
              XF_NO_VERDICT);
  }
  // The countdown fires once, so the batch as a whole fails but learning its messages one by one
  // afterwards succeeds. The commit then reports success and leaves failed at 99.
  writes_until_failure = 3;  // the batch's third write
  size_t failed = 99;
  EXPECT_EQ(xfilter_bayes_batch_commit(&failed), 0);
  xfilter_bayes_batch_end();
  EXPECT_EQ(failed, 99u);
  XFilterBayesLearnStatus now;
  xfilter_bayes_get_learn_status(&now);
  EXPECT_EQ(now.junk_learned_num, before_counters_.junk_learned_num + 3);
  EXPECT_EQ(flaky(junk())->records.count("three"), 1u);
}

TEST_F(FailedLearnTest, AMessageMovedBetweenClassesIsOneStepUndoneWhole) {
  XMessageDataPtr m(xfilter_message_data_new("fresh a a", "text/plain"));
  ASSERT_EQ(learn(xfilter_bayes_learn_clean_filter_new, m.get()),
            XF_NO_VERDICT);
  XFilterBayesLearnStatus before;
  xfilter_bayes_get_learn_status(&before);
  auto clean_before = flaky(clean())->records;
  auto junk_before = flaky(junk())->records;
  // Unlearned from clean, then learned as junk; the junk write fails.
  const XFilterBayesChange move[] = {{false, false}, {true, true}};
  xfilter_bayes_batch_begin();
  xfilter_bayes_batch_add(m.get(), move, 2);
  // Removing fresh and a from the clean store takes two writes, so the third falls on the junk
  // store. The clean records must come back too, or the message would be counted in neither class.
  // A batch of one message is not tried again: a second attempt would succeed, as the countdown is
  // spent, yet -1 is expected.
  writes_until_failure = 3;
  size_t failed = 99;
  EXPECT_EQ(xfilter_bayes_batch_commit(&failed), -1);
  xfilter_bayes_batch_end();
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(flaky(clean())->records, clean_before);
  EXPECT_EQ(flaky(junk())->records, junk_before);
  XFilterBayesLearnStatus after;
  xfilter_bayes_get_learn_status(&after);
  EXPECT_EQ(after, before);
}

}  // namespace
