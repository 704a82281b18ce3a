/*
 * Runs the Redis engine through the generic store interface against a server started for the
 * tests, then reads the server's keys with its command line client, so that what an answer says
 * and what is stored are checked apart. A fixture registers the engine for a namespace and opens
 * stores in it; each server test uses a namespace of its own. Refused steps are checked by
 * comparing the hashes before and after. The tests that follow read store.conf and its password
 * file without a server, and the last one plays canned protocol answers over a local socket. The
 * engine is a process-wide choice, so tests that register Redis must put the QDBM engine back.
 */
#include "kvs/kvs-redis.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kvs/data-dir.h"
#include "kvs/kvs-qdbm.h"
#include "kvs/kvs.h"
#include "kvs/redis-testutil.h"
#include "kvs/store-config.h"
#include "util/testutil.h"

namespace {

// The stores of one namespace on a server of the test's own.
class RedisEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { START_REDIS_OR_SKIP(server_); }
  // The registered engine outlives the fixture, so it is reset and QDBM registered again;
  // otherwise the next test would open its stores on a server that is gone.
  void TearDown() override {
    xfilter_kvs_reset_engine();
    xfilter_kvs_qdbm_register();
  }

  // Selects the engine and namespace for the stores opened after it. It may be called again within
  // a test, as the password test does to try one password after another.
  void use(const std::string &ns, const std::string &password = "",
           double timeout = 2) {
    XFilterKVSRedisSettings settings;
    settings.server = server_.address();
    settings.ns = ns;
    settings.password = password;
    settings.timeout = timeout;
    ASSERT_EQ(xfilter_kvs_redis_register(settings), 0);
  }
  // Opens a store by its file name in the temporary directory. With Redis registered the name
  // picks a key of the namespace and the directory is not used; with QDBM the same path is a real
  // file. The reason for a null result is kept in last_open_error_, since the pointer alone cannot
  // tell a missing store from an unreachable server.
  XFilterKVSPtr open(const char *name, int access = XFILTER_KVS_WRITE) {
    int error = XFILTER_KVS_OPEN_OK;
    XFilterKVSPtr kvs(xfilter_kvs_open_bounded(
        (dir_.path() + "/" + name).c_str(), access, 1, &error));
    last_open_error_ = error;
    return kvs;
  }
  // The junk, clean and ledger stores, open for writing.
  std::tuple<XFilterKVSPtr, XFilterKVSPtr, XFilterKVSPtr> open_stores() {
    return {open(kJunkDbName), open(kCleanDbName), open(kLedgerFileName)};
  }
  // Everything the namespace holds, for comparing before and after.
  std::string everything(const std::string &ns) {
    // Covers the four hashes but not the model, which is a string under a key of its own; the
    // model tests compare that separately. Two results are equal when no field, count, ledger
    // entry or counter changed between them.
    std::string out;
    for (const char *k : {"meta", "junk", "clean", "seen"})
      out += server_.cli({"HGETALL", "brenvok:{" + ns + "}:" + k}) + "\n--\n";
    return out;
  }

  RedisTestServer server_;
  ScopedTempDir dir_;
  int last_open_error_ = 0;
};

// A sequence of basic operations and the result of each, for one engine.
std::vector<std::string> basic_operations(XFilterKVS *kvs) {
  // Returns a transcript instead of checking values here, so that two engines can be compared step
  // by step, return codes of failing and odd calls included. The order of the calls matters: each
  // works on what the earlier ones left, for example a is inserted as 3 and then incremented by 4.
  std::vector<std::string> seen;
  auto note = [&seen](const std::string &what, long long result) {
    seen.push_back(what + "=" + std::to_string(result));
  };
  unsigned char three[4];
  xfilter_kvs_encode_int(3, three);
  note("insert a", xfilter_kvs_insert(kvs, "a", three, 4));
  note("insert a again", xfilter_kvs_insert(kvs, "a", three, 4));
  note("fetch_int a", xfilter_kvs_fetch_int(kvs, "a"));
  note("increment a", xfilter_kvs_increment(kvs, "a", 4));
  note("fetch_int a", xfilter_kvs_fetch_int(kvs, "a"));
  note("increment b", xfilter_kvs_increment(kvs, "b", 2));
  // Takes 5 from a count of 2, to compare what the engines do when a decrement goes past zero; the
  // fetch after it shows whether a record is left.
  note("decrement b", xfilter_kvs_decrement(kvs, "b", 5));
  note("fetch b", xfilter_kvs_fetch(kvs, "b", three, 4));
  note("decrement absent", xfilter_kvs_decrement(kvs, "zz", 1));
  note("delete absent", xfilter_kvs_delete(kvs, "zz"));
  note("put raw", xfilter_kvs_put(kvs, "raw", "hello"));
  // Zero filled and longer than the five bytes of hello, so the bytes fetched can be read as a C
  // string afterwards.
  char buf[16] = {};
  note("fetch raw", xfilter_kvs_fetch(kvs, "raw", buf, sizeof(buf)));
  seen.push_back(std::string("raw is ") + buf);
  int read = 0;
  note("read_int raw", xfilter_kvs_read_int(kvs, "raw", &read));
  // The record holds hello, which is no count: the increment's answer shows how an engine treats a
  // value it cannot add to.
  note("increment raw", xfilter_kvs_increment(kvs, "raw", 1));
  note("set_int c", xfilter_kvs_set_int(kvs, "c", 9));
  note("set_int c 0", xfilter_kvs_set_int(kvs, "c", 0));
  note("put_int neg", xfilter_kvs_put_int(kvs, "neg", -4));
  note("fetch_int neg", xfilter_kvs_fetch_int(kvs, "neg"));
  note("size", xfilter_kvs_get_record_size(kvs));
  note("sum", xfilter_kvs_count_sum(kvs));
  note("remove raw", xfilter_kvs_remove(kvs, "raw"));
  note("remove raw again", xfilter_kvs_remove(kvs, "raw"));
  std::vector<std::string> records;
  // Counts are written as numbers and other values as their raw bytes, so a record that does not
  // decode still shows up in the comparison.
  xfilter_kvs_walk(kvs, [&](std::string_view k, std::string_view v) {
    int count = 0;
    records.push_back(
        std::string(k) + ":" +
        (xfilter_kvs_decode_int(v.data(), static_cast<int>(v.size()), &count)
             ? std::to_string(count)
             : std::string(v)));
    return true;
  });
  // Engines may walk their records in different orders, and the order is no part of what is
  // compared.
  std::sort(records.begin(), records.end());
  for (const std::string &r : records) seen.push_back("record " + r);
  return seen;
}

// QDBM's answers are the expected values. Its store is opened in an inner scope so that it is
// closed before use() changes the engine.
TEST_F(RedisEngineTest, TheBasicOperationsAnswerAsDepotDoes) {
  xfilter_kvs_qdbm_register();
  std::vector<std::string> depot;
  {
    XFilterKVSPtr kvs = open(kJunkDbName);
    ASSERT_NE(kvs, nullptr);
    depot = basic_operations(kvs.get());
  }
  use("basic");
  XFilterKVSPtr kvs = open(kJunkDbName);
  ASSERT_NE(kvs, nullptr);
  EXPECT_EQ(basic_operations(kvs.get()), depot);
}

// A read-only open must not bring the namespace into being, hence the look at the meta key between
// the two opens of junk.db. After one store is opened for writing, the clean store can be opened
// for reading although nobody has written it: what exists or is missing is the namespace, not the
// single store.
TEST_F(RedisEngineTest, ReadingAMissingStoreFindsNoneAndCreatesNothing) {
  use("nobody-yet");
  EXPECT_EQ(open(kJunkDbName, XFILTER_KVS_READ), nullptr);
  EXPECT_EQ(last_open_error_, XFILTER_KVS_OPEN_MISSING);
  EXPECT_EQ(server_.cli({"EXISTS", "brenvok:{nobody-yet}:meta"}), "0");
  EXPECT_NE(open(kJunkDbName, XFILTER_KVS_WRITE), nullptr);
  EXPECT_NE(open(kCleanDbName, XFILTER_KVS_READ), nullptr);
  // Only the files of a store have a place in the namespace.
  EXPECT_EQ(open("status.dat"), nullptr);
  // A file name with no place in the namespace is reported as a failure, distinct from a store
  // that is merely missing.
  EXPECT_EQ(last_open_error_, XFILTER_KVS_OPEN_FAILED);
}

// Two runs on a junk and a clean store with a ledger entry, as learning
// applies them: the counts, the entry and the counters change together.
struct Batch {
  // The runs hold plain pointers into the vectors above them, and the element counts are copied in
  // the constructor. A Batch must therefore stay where it was built: a copy's runs would still
  // point into the first one, and a vector changed later needs its run's n_changes changed too.
  std::vector<XFilterKVSCountChange> junk = {{"free", 2}, {"money", 1}};
  std::vector<XFilterKVSCountChange> clean = {{"meeting", 1}};
  std::vector<XFilterKVSChangeResult> junk_results{2}, clean_results{1};
  XFilterKVSCountRun runs[2];
  std::vector<XFilterKVSRecordChange> records;

  Batch(XFilterKVS *j, XFilterKVS *c, XFilterKVS *seen, bool take_clean) {
    // The last two initializers say whether the run is learned or taken back. Junk is learned here
    // in each case; take_clean turns the clean run from learning into unlearning.
    runs[0] = {j, junk.data(), junk.size(), true, false};
    runs[0].messages = 2;
    runs[0].results = junk_results.data();
    runs[1] = {c, clean.data(), clean.size(), !take_clean, take_clean};
    runs[1].messages = 1;
    runs[1].results = clean_results.data();
    records.push_back({seen, std::string(64, 'a'), "j20270102", false});
  }
  // Gives 0 when the step was made, -3 when it was refused because something it was decided on has
  // changed, and -1 on other failures.
  int apply() {
    return xfilter_kvs_apply_changes(runs, 2, records.data(), records.size(),
                                     nullptr, nullptr);
  }
};

TEST_F(RedisEngineTest, ABatchIsOneRequestThatChangesCountsLedgerAndCounters) {
  use("batch");
  auto [junk, clean, seen] = open_stores();
  ASSERT_TRUE(junk && clean && seen);
  ASSERT_EQ(xfilter_kvs_increment(clean.get(), "meeting", 3), 0);
  XFilterKVSCounters before;
  ASSERT_TRUE(xfilter_kvs_counters(junk.get(), &before));

  // The server learns the step at its first use (two requests then: one
  // it does not know, one that teaches it); after that a batch is one.
  Batch warm(junk.get(), clean.get(), seen.get(), false);
  // Emptying the vectors does not empty the runs, which keep the sizes they were built with;
  // n_changes is set to 0 below for that reason. The batch then changes no count but still makes
  // the server learn the step.
  warm.junk.clear();
  warm.clean.clear();
  warm.runs[0].n_changes = warm.runs[1].n_changes = 0;
  warm.runs[0].messages = warm.runs[1].messages = 0;
  ASSERT_EQ(warm.apply(), 0);

  // Junk learns free +2 and money +1, while one meeting is taken back from the 3 put in clean
  // above, leaving 2.
  Batch batch(junk.get(), clean.get(), seen.get(), true);
  long requests = xfilter_kvs_redis_requests();
  ASSERT_EQ(batch.apply(), 0);
  // Counts of both stores, the ledger entry and the counters all travel in this single request.
  EXPECT_EQ(xfilter_kvs_redis_requests() - requests, 1);

  EXPECT_EQ(xfilter_kvs_fetch_int(junk.get(), "free"), 2);
  EXPECT_EQ(xfilter_kvs_fetch_int(clean.get(), "meeting"), 2);
  EXPECT_TRUE(batch.runs[0].counted);
  // 2 for free plus 1 for money.
  EXPECT_EQ(batch.runs[0].counters.words, 3);  // learned: the total added
  EXPECT_EQ(batch.runs[0].counters.messages, 2);
  EXPECT_EQ(batch.runs[1].sum, 2);  // unlearned: the sum of the counts
  EXPECT_EQ(batch.runs[1].counters.words, 2);
  // No clean message had been counted, so taking one back would give -1; the counter stops at 0.
  EXPECT_EQ(batch.runs[1].counters.messages, 0);  // never below 0
  // The revision has to move with a batch, since replacements compare it to notice that the store
  // has changed.
  EXPECT_GT(batch.runs[0].counters.revision, before.revision);
  EXPECT_EQ(batch.clean_results[0], XFILTER_KVS_CHANGE_MADE);
  EXPECT_EQ(server_.cli({"HGET", "brenvok:{batch}:seen", std::string(64, 'a')}),
            "j20270102");
  // What the server keeps is what the answer said.
  EXPECT_EQ(server_.cli({"HGET", "brenvok:{batch}:meta", "junk_words_sum"}),
            "3");
  EXPECT_EQ(server_.cli({"HGET", "brenvok:{batch}:meta", "clean_learn_count"}),
            "0");
}

TEST_F(RedisEngineTest, ABatchThatMeetsARecordThatIsNoCountChangesNothing) {
  use("tampered");
  auto [junk, clean, seen] = open_stores();
  ASSERT_TRUE(junk && clean && seen);
  ASSERT_EQ(xfilter_kvs_increment(junk.get(), "free", 5), 0);
  // No letters, nothing beyond a 32-bit int, no fraction and no empty value passes as a count. The
  // bad value sits on money, the second change of the junk run: a step that wrote as it went would
  // already have raised free from 5 to 7, and the comparison of the hashes would show it.
  for (const char *bad : {"abc", "99999999999", "1.5", ""}) {
    SCOPED_TRACE(bad);
    server_.cli({"HSET", "brenvok:{tampered}:junk", "money", bad});
    std::string before = everything("tampered");
    Batch batch(junk.get(), clean.get(), seen.get(), false);
    EXPECT_EQ(batch.apply(), -1);
    EXPECT_NE(std::string(xfilter_kvs_last_error(junk.get()))
                  .find("junk store is not a count"),
              std::string::npos)
        << xfilter_kvs_last_error(junk.get());
    EXPECT_EQ(everything("tampered"), before);
  }
  // A counter that is no count stops a batch too.
  server_.cli({"HDEL", "brenvok:{tampered}:junk", "money"});
  // The bad junk record was removed first, so the counter is the one fault left. It belongs to the
  // second run, so the first run's changes must not have been written either.
  server_.cli({"HSET", "brenvok:{tampered}:meta", "clean_learn_count", "x"});
  std::string before = everything("tampered");
  Batch batch(junk.get(), clean.get(), seen.get(), false);
  EXPECT_EQ(batch.apply(), -1);
  EXPECT_EQ(everything("tampered"), before);
}

// The model's change goes with a batch's step: written with the counts
// when the step is made, not at all when it is refused, whatever for.
TEST_F(RedisEngineTest, AModelChangeIsWrittenByTheBatchsStepOrNotAtAll) {
  use("model");
  auto [junk, clean, seen] = open_stores();
  ASSERT_TRUE(junk && clean && seen);
  const std::string k = "brenvok:{model}:model";
  // Length, bytes and model_revision in one string, because everything() does not read the model
  // key. The length tells apart contents that print alike, as zero bytes may.
  auto model = [&] {
    return server_.cli({"STRLEN", k}) + " " +
           server_.cli({"GETRANGE", k, "0", "-1"}) + " revision " +
           server_.cli({"HGET", "brenvok:{model}:meta", "model_revision"});
  };
  std::string bytes = "x";
  long long revision = -1;
  ASSERT_EQ(xfilter_kvs_redis_model_read(&bytes, &revision), 0);
  EXPECT_EQ(bytes, "");  // none yet
  EXPECT_EQ(revision, 0);

  // Made all zero at its size, then written.
  using Writes = std::vector<std::pair<uint64_t, std::string>>;
  // Decided on revision 0, the value read while there is no model. HEAD fills bytes 0 to 3 and
  // cell bytes 8 to 11; bytes 4 to 7 and 12 to 15 stay zero, which makes up the 16.
  xfilter_kvs_redis_model_stage(Writes{{0, "HEAD"}, {8, "cell"}}, 16, 0);
  Batch first(junk.get(), clean.get(), seen.get(), false);
  ASSERT_EQ(first.apply(), 0);
  EXPECT_TRUE(xfilter_kvs_redis_model_written());
  EXPECT_EQ(server_.cli({"STRLEN", k}), "16");
  EXPECT_EQ(server_.cli({"GETRANGE", k, "8", "11"}), "cell");
  ASSERT_EQ(xfilter_kvs_redis_model_read(&bytes, &revision), 0);
  // The length is given because the literal holds zero bytes, at the first of which a plain C
  // string would end.
  EXPECT_EQ(bytes, std::string("HEAD\0\0\0\0cell\0\0\0\0", 16));
  EXPECT_EQ(revision, 1);
  // A step with no change staged leaves the model as it is.
  std::string before = model();
  Batch plain(junk.get(), clean.get(), seen.get(), false);
  plain.records.clear();
  ASSERT_EQ(plain.apply(), 0);
  // The answer is about the latest step, not about whether a change was ever written: it was true
  // after the batch before this one.
  EXPECT_FALSE(xfilter_kvs_redis_model_written());
  EXPECT_EQ(model(), before);

  struct Case {
    const char *what;
    long long revision;                // decided on
    std::function<void(Batch *)> fix;  // what else is wrong with the batch
    int result;
  };
  // The model is at revision 1 here. The first case stages on 0 and is refused for that alone; the
  // other two stage on the current 1, so that what refuses them is their own fault and not the
  // model check. No step in the loop writes the model, so 1 stays current from case to case.
  const Case cases[] = {
      {"the model changed since it was read", 0, [](Batch *) {}, -3},
      {"a ledger entry changed", 1,
       [](Batch *b) {
         // The first batch wrote this very entry, so a batch that expects it to be absent was
         // decided on an old state and gets the same -3 as a changed model.
         b->records[0].expect = true;  // absent, it was decided
       },
       -3},
      {"a record that is no count", 1,
       [&](Batch *) {
         server_.cli({"HSET", "brenvok:{model}:junk", "money", "abc"});
       },
       -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Batch batch(junk.get(), clean.get(), seen.get(), false);
    // Must come before the snapshots: the last case puts its bad record into the store itself, and
    // that edit must not count as a change made by the batch.
    c.fix(&batch);
    std::string store = everything("model");
    before = model();
    xfilter_kvs_redis_model_stage(Writes{{0, "XXXX"}}, 16, c.revision);
    EXPECT_EQ(batch.apply(), c.result);
    EXPECT_FALSE(xfilter_kvs_redis_model_written());
    EXPECT_EQ(model(), before);
    EXPECT_EQ(everything("model"), store);
    // The change went with the step that refused it.
    server_.cli({"HDEL", "brenvok:{model}:junk", "money"});
    // Shows that the refused change is no longer staged. Were it still there, the one decided on
    // revision 0 would make this batch fail with -3, and those decided on 1 would write XXXX over
    // the header.
    Batch next(junk.get(), clean.get(), seen.get(), false);
    next.records.clear();
    ASSERT_EQ(next.apply(), 0);
    EXPECT_EQ(model(), before);
  }

  // Alone, with the same check.
  xfilter_kvs_redis_model_stage(Writes{{4, "tail"}}, 16, 0);
  // The model is still at revision 1, so a change decided on 0 is refused here as it is in a
  // batch.
  EXPECT_EQ(xfilter_kvs_redis_model_commit(), -3);
  EXPECT_EQ(model(), before);
  xfilter_kvs_redis_model_stage(Writes{{4, "tail"}}, 16, 1);
  EXPECT_EQ(xfilter_kvs_redis_model_commit(), 0);
  EXPECT_TRUE(xfilter_kvs_redis_model_written());
  EXPECT_EQ(server_.cli({"GETRANGE", k, "0", "11"}),
            std::string("HEADtailcell"));
  // Replaced whole, in one step.
  ASSERT_EQ(xfilter_kvs_redis_model_replace("whole model"), 0);
  // Revision 1 came from the first batch, 2 from the commit and 3 from this replacement; refused
  // steps and batches without a model change did not move it. The new model is 11 bytes long, so
  // nothing of the old 16 is left behind it.
  EXPECT_EQ(model(), "11 whole model revision 3");
}

TEST_F(RedisEngineTest, AMessagesCellsAreReadInOneRequest) {
  use("cells");
  XFilterKVSPtr junk = open(kJunkDbName);
  ASSERT_TRUE(junk);
  const std::string k = "brenvok:{cells}:model";
  long long size = -1;
  // Filled beforehand, so that the checks show the call empties both when there is no model
  // instead of leaving old contents.
  std::string header = "x", cells = "x";
  // No model: nothing.
  ASSERT_EQ(xfilter_kvs_redis_model_cells({1, 2}, 4, 2, &size, &header, &cells),
            0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(header, "");
  EXPECT_EQ(cells, "");
  server_.cli({"SET", k, "HEADaabbccddeeffgghh"});
  std::vector<uint32_t> buckets;
  // Buckets repeat and do not ascend, so the answer must keep the order asked for and give a cell
  // again for each repeat. With a header of 4 and cells of 2 bytes, bucket 7 is at 4 + 2 * 7 = 18,
  // which holds hh, and bucket 1 is at 6, which holds bb.
  for (uint32_t b = 0; b < 5000; b++) buckets.push_back(b % 2 == 0 ? 7 : 1);
  long requests = xfilter_kvs_redis_requests();
  ASSERT_EQ(
      xfilter_kvs_redis_model_cells(buckets, 4, 2, &size, &header, &cells), 0);
  EXPECT_EQ(xfilter_kvs_redis_requests() - requests, 1);
  EXPECT_EQ(size, 20);
  EXPECT_EQ(header, "HEAD");
  std::string want;
  for (size_t i = 0; i < buckets.size(); i++) want += i % 2 == 0 ? "hh" : "bb";
  EXPECT_EQ(cells, want);
  // A key of another type is an error, told.
  server_.cli({"DEL", k});
  // A hash where the model's string should be makes the server answer WRONGTYPE. That must come
  // out as a failure, not as an absent model, which is size 0 with result 0.
  server_.cli({"HSET", k, "a", "b"});
  EXPECT_EQ(xfilter_kvs_redis_model_cells({1}, 4, 2, &size, &header, &cells),
            -1);
  EXPECT_NE(std::string(xfilter_kvs_engine_last_error()).find("WRONGTYPE"),
            std::string::npos)
      << xfilter_kvs_engine_last_error();
}

TEST_F(RedisEngineTest, AMessageIsLookedUpInOneRequestHoweverManyWordsItHas) {
  use("lookups");
  XFilterKVSPtr junk = open(kJunkDbName), clean = open(kCleanDbName);
  ASSERT_TRUE(junk && clean);
  // More words than one server-side call can take at once.
  std::vector<std::string> words;
  for (int i = 0; i < 10000; i++) words.push_back("w" + std::to_string(i));
  std::vector<XFilterKVSCountChange> changes;
  // Each third word gets a count from 1 to 7: w3 gets 3 % 7 + 1 = 4, while w1 and w2 stay absent.
  // The changes point into words, which must not be altered after this.
  for (size_t i = 0; i < words.size(); i += 3)
    changes.push_back({words[i].c_str(), static_cast<int>(i % 7) + 1});
  XFilterKVSCountRun run = {junk.get(), changes.data(), changes.size(), true,
                            false};
  run.messages = 1;
  ASSERT_EQ(xfilter_kvs_apply_counts(&run, 1, nullptr, nullptr), 0);
  ASSERT_EQ(xfilter_kvs_increment(clean.get(), "w9999", 4), 0);

  std::vector<const char *> keys;
  for (const std::string &w : words) keys.push_back(w.c_str());
  // One pair for each key, in the order of the keys: the junk count first, then the clean one.
  std::vector<int[2]> counts(keys.size());
  ASSERT_TRUE(xfilter_kvs_batches_lookups(junk.get(), clean.get()));
  ASSERT_EQ(xfilter_kvs_fetch_ints(junk.get(), clean.get(), keys.data(), 1,
                                   counts.data()),
            0);  // the server learns the step
  long requests = xfilter_kvs_redis_requests();
  ASSERT_EQ(xfilter_kvs_fetch_ints(junk.get(), clean.get(), keys.data(),
                                   keys.size(), counts.data()),
            0);
  // The lookup of one key above has already taught the server the step, so this counts the request
  // for the 10000 words alone.
  EXPECT_EQ(xfilter_kvs_redis_requests() - requests, 1);
  for (size_t i = 0; i < words.size(); i++) {
    EXPECT_EQ(counts[i][0], i % 3 == 0 ? static_cast<int>(i % 7) + 1 : 0) << i;
    EXPECT_EQ(counts[i][1], i == 9999 ? 4 : 0) << i;
  }
  XFilterKVSCounters c;
  ASSERT_TRUE(xfilter_kvs_counters(clean.get(), &c));
  // A single increment changes a word's count but no message counter; the junk store's 1 comes
  // from run.messages.
  EXPECT_EQ(c.messages, 0);
  ASSERT_TRUE(xfilter_kvs_counters(junk.get(), &c));
  EXPECT_EQ(c.messages, 1);
}

TEST_F(RedisEngineTest, AReplacementIsRefusedWhenTheStoreChangedMeanwhile) {
  use("replace");
  auto [junk, clean, seen] = open_stores();
  ASSERT_TRUE(junk && clean && seen);
  ASSERT_EQ(xfilter_kvs_increment(junk.get(), "old", 1), 0);
  ASSERT_EQ(xfilter_kvs_put(seen.get(), "digest", "c20270101"), 0);
  XFilterKVSCounters now;
  ASSERT_TRUE(xfilter_kvs_counters(junk.get(), &now));
  // Open stores see the revision of their last answer; a lookup refreshes.
  const char *key = "old";
  int counts[1][2];
  ASSERT_EQ(xfilter_kvs_fetch_ints(junk.get(), clean.get(), &key, 1, counts),
            0);
  ASSERT_TRUE(xfilter_kvs_counters(junk.get(), &now));

  unsigned char five[4];
  xfilter_kvs_encode_int(5, five);
  // The records are given as stored, so a count is its four encoded bytes and not decimal text.
  std::vector<std::pair<std::string, std::string>> records = {
      {"new", std::string(reinterpret_cast<char *>(five), 4)}};
  // A null record list empties the store. The 5 given with the junk records is what the meta hash
  // later holds as junk_total.
  XFilterKVSContents items[] = {{junk.get(), &records, {5, 1, -1}},
                                {clean.get(), nullptr, {0, 0, -1}}};
  std::string before = everything("replace");
  // One less than the current revision stands for a replacement decided before the latest change.
  // It is refused with -2, and the staged keys it had prepared must be gone as well.
  EXPECT_EQ(xfilter_kvs_replace_contents(items, 2, true, now.revision - 1), -2);
  EXPECT_EQ(everything("replace"), before);
  EXPECT_EQ(server_.cli({"KEYS", "*stage*"}), "");

  ASSERT_EQ(xfilter_kvs_replace_contents(items, 2, true, now.revision), 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(junk.get(), "new"), 5);
  EXPECT_EQ(xfilter_kvs_fetch_int(junk.get(), "old"), 0);
  // The ledger is not among the items; its entry goes because the third argument is true.
  EXPECT_EQ(xfilter_kvs_get_record_size(seen.get()), 0);
  // Redis answers -1 for a key that exists and has no expiry. A renamed key keeps the time to live
  // of its staged copy, so one left on it would make the whole store disappear later.
  EXPECT_EQ(server_.cli({"TTL", "brenvok:{replace}:junk"}), "-1");
  EXPECT_EQ(server_.cli({"HGET", "brenvok:{replace}:meta", "junk_total"}), "5");
}

// A model staged for a replacement goes in place in the replacement's
// step, or goes away with it, and is taken by that step whatever becomes
// of it: nothing staged is left on the server or for a later step.
TEST_F(RedisEngineTest, AReplacementPutsItsModelInPlaceInTheSameStep) {
  use("replace-model");
  auto [junk, clean, seen] = open_stores();
  ASSERT_TRUE(junk && clean && seen);
  ASSERT_EQ(xfilter_kvs_increment(junk.get(), "old", 1), 0);
  const char *key = "old";
  int counts[1][2];
  ASSERT_EQ(xfilter_kvs_fetch_ints(junk.get(), clean.get(), &key, 1, counts),
            0);
  XFilterKVSCounters now;
  ASSERT_TRUE(xfilter_kvs_counters(junk.get(), &now));
  const std::string k = "brenvok:{replace-model}:model";
  // 5005 bytes, compared whole against the server's key further down.
  const std::string model = "MODEL" + std::string(5000, 'w');
  auto model_revision = [&] {
    long long r = -1;
    EXPECT_EQ(xfilter_kvs_redis_model_revision(&r), 0);
    return r;
  };
  XFilterKVSContents items[] = {{junk.get(), nullptr, {0, 0, -1}},
                                {clean.get(), nullptr, {0, 0, -1}}};
  // Refused: neither the counts nor the model change.
  xfilter_kvs_redis_model_stage_replace(model);
  // The model is not part of this snapshot, so its key is looked for separately below.
  std::string before = everything("replace-model");
  EXPECT_EQ(xfilter_kvs_replace_contents(items, 2, false, now.revision - 1),
            -2);
  EXPECT_EQ(everything("replace-model"), before);
  EXPECT_EQ(server_.cli({"EXISTS", k}), "0");
  EXPECT_EQ(server_.cli({"KEYS", "*stage*"}), "");
  EXPECT_EQ(model_revision(), 0);
  // What was staged went with that step: the next leaves the model alone.
  ASSERT_EQ(xfilter_kvs_replace_contents(items, 2, false, now.revision), 0);
  // The same revision is accepted this time, as the refused step changed nothing. The model staged
  // for that step must not turn up with this one.
  EXPECT_EQ(server_.cli({"EXISTS", k}), "0");
  EXPECT_EQ(xfilter_kvs_fetch_int(junk.get(), "old"), 0);
  EXPECT_EQ(model_revision(), 0);
  // Put in place, kept for good, model_revision moved on.
  xfilter_kvs_redis_model_stage_replace(model);
  // With -1 the replacement is not tied to a revision; it goes through although the one before it
  // has changed the store.
  ASSERT_EQ(xfilter_kvs_replace_contents(items, 2, false, -1), 0);
  EXPECT_EQ(server_.cli({"GET", k}), model);
  EXPECT_EQ(server_.cli({"TTL", k}), "-1");
  EXPECT_EQ(server_.cli({"KEYS", "*stage*"}), "");
  EXPECT_EQ(model_revision(), 1);
  // A replacement with none staged keeps it; an empty one removes it.
  ASSERT_EQ(xfilter_kvs_replace_contents(items, 2, false, -1), 0);
  EXPECT_EQ(server_.cli({"GET", k}), model);
  EXPECT_EQ(model_revision(), 1);
  xfilter_kvs_redis_model_stage_replace("");
  ASSERT_EQ(xfilter_kvs_replace_contents(items, 2, false, -1), 0);
  EXPECT_EQ(server_.cli({"EXISTS", k}), "0");
  // Putting the model in place made it 1, the replacement with none staged left it there, and the
  // removal makes it 2. Staging an empty model is thus a change, unlike staging nothing, and a
  // learner that decided on the removed model will be refused.
  EXPECT_EQ(model_revision(), 2);
}

TEST_F(RedisEngineTest, AServerOutOfReachIsToldWithWhereAndWhy) {
  use("gone");
  server_.stop();
  EXPECT_EQ(open(kJunkDbName), nullptr);
  // Unavailable and not missing: a caller that took an unreachable server for an empty store would
  // go on as if nothing had been learned.
  EXPECT_EQ(last_open_error_, XFILTER_KVS_OPEN_UNAVAILABLE);
  std::string why = xfilter_kvs_engine_last_error();
  EXPECT_NE(why.find(server_.address()), std::string::npos) << why;
  EXPECT_NE(why.find("cannot connect"), std::string::npos) << why;
}

TEST_F(RedisEngineTest, AStoreOpenWhenTheServerStopsAnsweringFailsInTime) {
  use("paused", "", 0.3);
  XFilterKVSPtr junk = open(kJunkDbName), clean = open(kCleanDbName);
  ASSERT_TRUE(junk && clean);
  server_.pause(true);
  const char *key = "w";
  // Preset to 7, so that the 0 checked below shows the failed lookup clears its output; a caller
  // that overlooks the error does not read leftovers as counts.
  int counts[1][2] = {{7, 7}};
  EXPECT_EQ(xfilter_kvs_fetch_ints(junk.get(), clean.get(), &key, 1, counts),
            -1);
  EXPECT_EQ(counts[0][0], 0);
  // The server may now answer the request that was given up. Redis answers are matched to requests
  // by order alone, so a late one read on the old connection would pass for the answer to the next
  // request; hence the new connection below.
  server_.pause(false);
  std::string why = xfilter_kvs_last_error(junk.get());
  EXPECT_NE(why.find("no answer within"), std::string::npos) << why;
  // The next request connects again.
  EXPECT_EQ(xfilter_kvs_fetch_ints(junk.get(), clean.get(), &key, 1, counts),
            0);
}

class RedisPasswordTest : public RedisEngineTest {
 protected:
  // Replaces the base SetUp() instead of calling it, so that the one server of the fixture is
  // started with the password from the beginning.
  void SetUp() override { START_REDIS_OR_SKIP(server_, "s3cret-pass"); }
};

TEST_F(RedisPasswordTest, AWrongOrMissingPasswordIsToldWithoutThePassword) {
  for (const char *given : {"wrong-guess", ""}) {
    SCOPED_TRACE(given);
    use("locked", given);
    EXPECT_EQ(open(kJunkDbName), nullptr);
    EXPECT_EQ(last_open_error_, XFILTER_KVS_OPEN_UNAVAILABLE);
    std::string why = xfilter_kvs_engine_last_error();
    EXPECT_NE(why.find("password"), std::string::npos) << why;
    // The reason may end up in logs and reports, so it must say that the password is the trouble
    // but show neither the one given nor the one the server has.
    EXPECT_EQ(why.find("wrong-guess"), std::string::npos) << why;
    EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
  }
  // The same server and namespace open with the right password, so the refusals above were due to
  // the password alone.
  use("locked", "s3cret-pass");
  EXPECT_NE(open(kJunkDbName), nullptr);
}

// store.conf: what it may say and how what is wrong is told.
TEST(StoreConfigTest, AKeyFileNamesTheEngineServerAndNamespace) {
  ScopedTempDir dir;
  StoreConfig config;
  std::string why;
  // No store.conf is a valid state and not an error: the result is the QDBM engine and the default
  // server, with from_file false.
  ASSERT_TRUE(xfilter_kvs_read_store_config(dir.path().c_str(), &config, &why));
  EXPECT_FALSE(config.from_file);
  EXPECT_EQ(config.engine, "qdbm");
  EXPECT_EQ(config.redis.server, kDefaultRedisServer);

  write_file(dir.path() + "/store.conf",
             "# shared\n[store]\nengine=Redis\nserver=[::1]:6380\n"
             "namespace=site\ntimeout=0.5\n");
  ASSERT_TRUE(xfilter_kvs_read_store_config(dir.path().c_str(), &config, &why))
      << why;
  // The engine name is accepted in any of these spellings' case and kept in lower case, so Redis
  // in the file reads as redis.
  EXPECT_EQ(config.engine, "redis");
  EXPECT_EQ(config.redis.server, "[::1]:6380");
  EXPECT_EQ(config.redis.ns, "site");
  // 0.5 has an exact binary form, so the doubles can be compared for equality.
  EXPECT_EQ(config.redis.timeout, 0.5);
}

TEST(StoreConfigTest, WhatIsWrongIsToldWithTheFile) {
  // Each text has one thing wrong, and told is the part of the message that must name it. A
  // namespace left out takes a default, but one written as empty is refused.
  const struct {
    const char *text;
    const char *told;
  } cases[] = {
      {"[store]\nengine=sqlite\n", "engine must be qdbm or redis"},
      {"[store]\nservr=x:1\n", "unknown key 'servr'"},
      {"[other]\nengine=qdbm\n", "unknown group [other]"},
      {"[store]\nserver=localhost\n", "host:port"},
      {"[store]\nserver=localhost:99999\n", "port"},
      {"[store]\nserver=unix:relative.sock\n", "absolute path"},
      {"[store]\nnamespace=a{b}\n", "namespace"},
      {"[store]\nnamespace=\n", "namespace"},
      {"[store]\ntimeout=soon\n", "timeout"},
      {"[store]\ntimeout=-1\n", "timeout"},
      {"not a key file\n", "store.conf"},
      {"[store]\npassword-file=missing.pass\n", "missing.pass"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // A new directory and a new config for each case, so that no file or value of an earlier one
    // can influence the result.
    ScopedTempDir dir;
    write_file(dir.path() + "/store.conf", c.text);
    StoreConfig config;
    std::string why;
    EXPECT_FALSE(
        xfilter_kvs_read_store_config(dir.path().c_str(), &config, &why));
    // The path is expected even when the trouble is the password file, since store.conf is where
    // the setting is to be corrected.
    EXPECT_NE(why.find(dir.path() + "/store.conf"), std::string::npos) << why;
    EXPECT_NE(why.find(c.told), std::string::npos) << why;
  }
}

TEST(StoreConfigTest, APasswordFileMustBeTheUsersOwnAndPrivate) {
  ScopedTempDir dir;
  write_file(dir.path() + "/store.conf",
             "[store]\nengine=redis\npassword-file=redis.pass\n");
  std::string pass = dir.path() + "/redis.pass";
  // The first line alone is the password, without its newline. The file is named without a
  // directory in store.conf and is found next to it.
  write_file(pass, "hunter2-secret\nsecond line\n");
  StoreConfig config;
  std::string why;
  // Set explicitly, so the mode does not depend on the umask. 0640 lets the group read the file,
  // which is enough to refuse it.
  ASSERT_EQ(chmod(pass.c_str(), 0640), 0);
  EXPECT_FALSE(
      xfilter_kvs_read_store_config(dir.path().c_str(), &config, &why));
  EXPECT_NE(why.find("mode 0600"), std::string::npos) << why;
  EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
  // Nothing but the mode changes between the two reads, so it was the mode that made the first one
  // fail.
  ASSERT_EQ(chmod(pass.c_str(), 0600), 0);
  ASSERT_TRUE(xfilter_kvs_read_store_config(dir.path().c_str(), &config, &why))
      << why;
  EXPECT_EQ(config.redis.password, "hunter2-secret");
}

}  // namespace

namespace {

// A server that answers each request it reads with the next of its canned
// answers, as a server of another kind, or a broken one, would.
class CannedServer {
 public:
  // The socket listens before the constructor returns, so a client can connect at once: the kernel
  // holds the connection until the thread accepts it. The thread starts last, when the socket and
  // answers it uses are ready.
  CannedServer(const std::string &path, std::vector<std::string> answers)
      : path_(path), answers_(std::move(answers)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // Makes an accept() that is still waiting return, so that join() does not wait for a client
    // that never came. The join has to be done before the members serve() reads are destroyed.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

 private:
  void serve() {
    // One client is served and then the thread ends, so all answers of a test must be fetched over
    // the same connection.
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    char buf[65536];
    for (const std::string &answer : answers_) {
      // What one read() returns is taken as one request and its contents are ignored; a request
      // arriving in two pieces would use up two answers.
      if (read(client, buf, sizeof(buf)) <= 0) break;
      if (write(client, answer.data(), answer.size()) < 0) break;
    }
    close(client);
  }

  std::string path_;
  std::vector<std::string> answers_;
  int fd_ = -1;
  std::thread thread_;
};

// The answer of the step that opens a store: format 1, revision 0, and
// the four counters at 0.
const char kOpenAnswer[] =
    "*6\r\n$1\r\n1\r\n$1\r\n0\r\n$1\r\n0\r\n$1\r\n0\r\n$1\r\n0\r\n$1\r\n0\r\n";

TEST(RedisAnswerTest, AnAnswerNoStepGivesIsAFailureThatChangesNothingHere) {
  // A build without the engine skips the test, unless the environment demands a Redis server; then
  // it fails, so that the lack does not go unnoticed.
  if (!xfilter_kvs_redis_available()) {
    if (redis_server_required()) FAIL() << "this build has no Redis engine";
    GTEST_SKIP() << "this build has no Redis engine (hiredis)";
  }
  ScopedTempDir dir;
  const std::string sock = dir.path() + "/canned.sock";
  // The first answer is a status where an array is expected. The second has the right shape but
  // gives format 7 instead of 1, and the third has abc in the place of the first counter, after
  // format and revision.
  struct {
    const char *name;
    std::vector<std::string> answers;
    const char *told;
  } cases[] = {
      {"open answered OK", {"+OK\r\n"}, "not what the step returns"},
      {"another format",
       {"*6\r\n$1\r\n7\r\n$1\r\n0\r\n$1\r\n0\r\n$1\r\n0\r\n"
        "$1\r\n0\r\n$1\r\n0\r\n"},
       "format 1"},
      {"counter no count",
       {"*6\r\n$1\r\n1\r\n$1\r\n0\r\n$3\r\nabc\r\n$1\r\n0"
        "\r\n$1\r\n0\r\n$1\r\n0\r\n"},
       "not a count"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The socket file of the case before stays behind when its server closes, and bind() does not
    // take over an existing path.
    unlink(sock.c_str());
    CannedServer canned(sock, c.answers);
    XFilterKVSRedisSettings settings{"unix:" + sock, "canned", "", 1};
    ASSERT_EQ(xfilter_kvs_redis_register(settings), 0);
    int error = XFILTER_KVS_OPEN_OK;
    XFilterKVSPtr kvs(xfilter_kvs_open_bounded(
        (dir.path() + "/junk.db").c_str(), XFILTER_KVS_READ, 1, &error));
    EXPECT_EQ(kvs, nullptr);
    // An answer that makes no sense must not pass for a missing store, which a reader would treat
    // as one with nothing in it yet.
    EXPECT_EQ(error, XFILTER_KVS_OPEN_UNAVAILABLE);
    EXPECT_NE(std::string(xfilter_kvs_engine_last_error()).find(c.told),
              std::string::npos)
        << xfilter_kvs_engine_last_error();
  }

  // A batch answered with what the step never returns is a failure, and
  // what the process holds is read anew at the next open.
  unlink(sock.c_str());
  // The open is answered properly, so that the two batches are what fails: the first gets a bare
  // integer, the second an array of two integers.
  CannedServer canned(sock, {kOpenAnswer, ":1\r\n", "*2\r\n:1\r\n:2\r\n"});
  XFilterKVSRedisSettings settings{"unix:" + sock, "canned", "", 1};
  ASSERT_EQ(xfilter_kvs_redis_register(settings), 0);
  int error = XFILTER_KVS_OPEN_OK;
  XFilterKVSPtr kvs(xfilter_kvs_open_bounded((dir.path() + "/junk.db").c_str(),
                                             XFILTER_KVS_WRITE, 1, &error));
  ASSERT_NE(kvs, nullptr) << xfilter_kvs_engine_last_error();
  // The second attempt can get its answer only on the connection of the first, as the canned
  // server takes one client. A malformed answer therefore does not make the engine connect again.
  for (int attempt = 0; attempt < 2; attempt++) {
    XFilterKVSCountChange change = {"free", 1};
    XFilterKVSCountRun run = {kvs.get(), &change, 1, true, false};
    EXPECT_EQ(xfilter_kvs_apply_counts(&run, 1, nullptr, nullptr), -1);
    // The run's counters and sum are not to be used after a failure; counted staying false is what
    // tells the caller.
    EXPECT_FALSE(run.counted);
    EXPECT_NE(std::string(xfilter_kvs_last_error(kvs.get()))
                  .find("not what the step returns"),
              std::string::npos)
        << xfilter_kvs_last_error(kvs.get());
    // The server did answer, though wrongly, so the store does not count as unreachable.
    EXPECT_FALSE(xfilter_kvs_unreachable(kvs.get()));
  }
  // The store is closed before its engine is reset. No fixture does this here, so the test itself
  // puts QDBM back for those that run after it.
  kvs.reset();
  xfilter_kvs_reset_engine();
  xfilter_kvs_qdbm_register();
}

}  // namespace
