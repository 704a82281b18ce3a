/*
 * Exercises the store layer through two fixtures: one runs the integer and batch operations on a
 * real Depot file in a temporary directory, the other registers a small in-memory engine to watch
 * where calls are sent. A store binds to the engine registered when it is opened, so tests
 * register first, open second, and may then change the registration to see that open handles do
 * not follow it. The registration and the in-memory records are process-wide, which is why the
 * second fixture clears both before a test starts. Results are mostly checked twice, as the return
 * value and as the raw bytes left in the store.
 */
#include "kvs/kvs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kvs/kvs-qdbm.h"
#include "util/testutil.h"

namespace {

// The integer operations against real Depot files.
class KvsIntTest : public testing::Test {
 protected:
  // The engine has to be registered before the open, which takes whatever engine is registered at
  // that moment. A failed assertion here skips the test body.
  void SetUp() override {
    ASSERT_EQ(xfilter_kvs_qdbm_register(), 0);
    kvs_ = xfilter_kvs_open(dir_.file("counts.db").c_str());
    ASSERT_NE(kvs_, nullptr);
  }
  // GoogleTest runs this even when SetUp failed, so kvs_ may still be null. The store is closed
  // here, before the destructor of dir_ runs.
  void TearDown() override {
    if (kvs_ != nullptr) {
      EXPECT_EQ(xfilter_kvs_close(kvs_), 0);
    }
  }

  // The raw bytes stored under key, or "<absent>".
  std::string raw(const char *key) {
    // The fetch copies at most 64 bytes, so a longer value would come back cut; the values read
    // here are far shorter. An empty value gives an empty string and so stays distinct from an
    // absent record.
    char buf[64];
    int n = xfilter_kvs_fetch(kvs_, key, buf, sizeof(buf));
    return n < 0 ? "<absent>" : std::string(buf, n);
  }

  // Outlives the open store: members are destroyed only after TearDown has closed kvs_.
  ScopedTempDir dir_;
  XFilterKVS *kvs_ = nullptr;
};

// A batch over two stores: runs in order, what became of each change, the
// totals and sums; a commit that fails takes every change back.
TEST_F(KvsIntTest, ABatchOfRunsIsAppliedInOrderOrNotAtAll) {
  // The owning pointer closes this store when the test body ends, also when an ASSERT leaves it
  // early.
  XFilterKVSPtr other(xfilter_kvs_open(dir_.file("other.db").c_str()));
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(xfilter_kvs_set_int(kvs_, "x", 4), 0);
  ASSERT_EQ(xfilter_kvs_insert(kvs_, "odd", "abc", 3), 0);  // not a count
  // Collects both stores into one sorted map, so two snapshots compare equal whatever order the
  // walks deliver the records in.
  auto snapshot = [&] {
    std::map<std::string, std::string> m;
    for (XFilterKVS *k : {kvs_, other.get()})
      xfilter_kvs_walk(k, [&](std::string_view key, std::string_view value) {
        // The file name in front keeps the two "x" records apart; with the bare key the second
        // store would overwrite the first one's entry.
        m[std::string(xfilter_kvs_get_file(k)) + ":" + std::string(key)] =
            std::string(value);
        return true;
      });
    return m;
  };
  const auto before = snapshot();

  // "y" does not exist yet, so this run creates it and the third run takes it away again. "odd"
  // holds 3 bytes and is left as it is, but its 5 still enters the total: 2 + 1 + 5 = 8.
  const XFilterKVSCountChange add_a[] = {{"x", 2}, {"y", 1}, {"odd", 5}};
  const XFilterKVSCountChange add_b[] = {{"x", 7}};
  const XFilterKVSCountChange take_a[] = {{"x", 6}, {"absent", 3}, {"y", 1}};
  XFilterKVSChangeResult r1[3], r2[1], r3[3];
  // The first and third run change the same store, so their order shows in the result. Taking away
  // first would remove "x" (4 - 6 is below 0) and the later add would leave it at 2, with "y" at
  // 1, instead of both being gone.
  XFilterKVSCountRun runs[] = {
      {kvs_, add_a, 3, true, false},
      {other.get(), add_b, 1, true, false},
      {kvs_, take_a, 3, false, true},
  };
  runs[0].results = r1;
  runs[1].results = r2;
  runs[2].results = r3;
  auto fails = [](void *) { return -1; };
  // The commit is called after the runs, so by then "x" has been removed from one store and
  // created in the other. Taking the batch back means restoring the 4 in the first and deleting
  // the new record in the second.
  EXPECT_EQ(xfilter_kvs_apply_counts(runs, 3, fails, nullptr), -2);
  EXPECT_EQ(snapshot(), before);

  int committed = 0;
  auto counts = [](void *data) {
    ++*static_cast<int *>(data);
    return 0;
  };
  // The same run records are used again after the failed call, so the totals must belong to this
  // call alone: 8 for the first run, not 16.
  ASSERT_EQ(xfilter_kvs_apply_counts(runs, 3, counts, &committed), 0);
  // One commit for the whole batch, not one for each run.
  EXPECT_EQ(committed, 1);
  EXPECT_EQ(std::vector<int>(r1, r1 + 3),
            (std::vector<int>{XFILTER_KVS_CHANGE_MADE, XFILTER_KVS_CHANGE_MADE,
                              XFILTER_KVS_CHANGE_NOT_COUNT}));
  EXPECT_EQ(runs[0].total, 8u);  // the record that is no count counts too
  EXPECT_EQ(runs[1].total, 7u);
  // x: 4 + 2 - 6 = 0 goes; nothing to take from "absent"; y goes.
  EXPECT_EQ(std::vector<int>(r3, r3 + 3),
            (std::vector<int>{XFILTER_KVS_CHANGE_MADE, XFILTER_KVS_CHANGE_NONE,
                              XFILTER_KVS_CHANGE_MADE}));
  // 6 from "x" and 1 from "y"; the 3 asked of the absent key took nothing away and is not in the
  // total.
  EXPECT_EQ(runs[2].total, 7u);
  // Only "odd" is left in this store, and a record that is not a count adds nothing to the sum.
  EXPECT_EQ(runs[2].sum, 0);
  EXPECT_EQ(raw("x"), "<absent>");
  EXPECT_EQ(raw("y"), "<absent>");
  EXPECT_EQ(raw("odd"), "abc");
  // The third run names only the first store, so the 7 added here stays.
  EXPECT_EQ(xfilter_kvs_fetch_int(other.get(), "x"), 7);

  // The batched lookup answers as a lookup of each key does.
  const char *keys[] = {"x", "odd", "nothing"};
  int found[3][2];
  xfilter_kvs_fetch_ints(kvs_, other.get(), keys, 3, found);
  for (int i = 0; i < 3; i++) {
    int pair[2];
    xfilter_kvs_fetch_int_pair(kvs_, other.get(), keys[i], pair);
    EXPECT_EQ(found[i][0], pair[0]) << keys[i];
    EXPECT_EQ(found[i][1], pair[1]) << keys[i];
  }
  // The loop above only compares two ways of reading; this pins a real value, so that two lookups
  // both answering 0 throughout would not pass.
  EXPECT_EQ(found[0][1], 7);
}

// The four bytes of 0x01020304 all differ, so a value written in another byte order would show.
TEST_F(KvsIntTest, CountsAreFourLittleEndianBytes) {
  EXPECT_EQ(xfilter_kvs_set_int(kvs_, "k", 0x01020304), 0);
  EXPECT_EQ(raw("k"), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(xfilter_kvs_fetch_int(kvs_, "k"), 0x01020304);
}

// Reading alone cannot tell a missing record from one too short to be a count; read_int is the
// call that does.
TEST_F(KvsIntTest, FetchIntGivesZeroForAbsentAndNonCountRecords) {
  ASSERT_EQ(xfilter_kvs_insert(kvs_, "two", "ab", 2), 0);
  ASSERT_EQ(xfilter_kvs_insert(kvs_, "empty", "", 0), 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(kvs_, "absent"), 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(kvs_, "two"), 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(kvs_, "empty"), 0);
  // A long value is read as its first four bytes.
  ASSERT_EQ(xfilter_kvs_insert(kvs_, "long", "\x07\0\0\0rest", 8), 0);
  // Bytes 07 00 00 00 give 7; the "rest" behind them is not looked at.
  EXPECT_EQ(xfilter_kvs_fetch_int(kvs_, "long"), 7);
}

TEST_F(KvsIntTest, ReadIntTellsACountFromNoRecordAndFromOtherRecords) {
  ASSERT_EQ(xfilter_kvs_set_int(kvs_, "count", 9), 0);
  ASSERT_EQ(xfilter_kvs_insert(kvs_, "two", "ab", 2), 0);
  ASSERT_EQ(xfilter_kvs_insert(kvs_, "long", "\x07\0\0\0rest", 8), 0);
  // Starts at a value that none of the reads should give, so the 9 must have been written by the
  // call.
  int count = -1;
  EXPECT_EQ(xfilter_kvs_read_int(kvs_, "count", &count), 1);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(xfilter_kvs_read_int(kvs_, "long", &count), 1);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(xfilter_kvs_read_int(kvs_, "absent", &count), 0);
  // The variable held 7 from the read before, so the 0 shows that it is reset when no record is
  // found.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(xfilter_kvs_read_int(kvs_, "two", &count), -1);
  EXPECT_EQ(count, 0);
}

// Unlike set_int, put_int takes no value as a request to remove and does not look at what the
// record was. -5 is 0xfffffffb, stored lowest byte first as fb ff ff ff.
TEST_F(KvsIntTest, PutIntStoresAnyCountAsFourBytes) {
  EXPECT_EQ(xfilter_kvs_put_int(kvs_, "k", -5), 0);
  EXPECT_EQ(raw("k"), std::string("\xfb\xff\xff\xff", 4));
  EXPECT_EQ(xfilter_kvs_put_int(kvs_, "k", 0), 0);
  EXPECT_EQ(raw("k"), std::string("\0\0\0\0", 4)) << "kept, not removed";
  ASSERT_EQ(xfilter_kvs_insert(kvs_, "two", "ab", 2), 0);
  // Replaces the 2-byte record, where set_int and increment would refuse with -1.
  EXPECT_EQ(xfilter_kvs_put_int(kvs_, "two", 3), 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(kvs_, "two"), 3);
}

TEST_F(KvsIntTest, IncrementCreatesThenAdds) {
  EXPECT_EQ(xfilter_kvs_increment(kvs_, "w", 1), 0);
  EXPECT_EQ(raw("w"), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(xfilter_kvs_increment(kvs_, "w", 2), 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(kvs_, "w"), 3);
  // Still one record: the second increment changed the first one's value instead of adding
  // another.
  EXPECT_EQ(xfilter_kvs_get_record_size(kvs_), 1);
}

TEST_F(KvsIntTest, DecrementRemovesAtZeroOrBelowAndIgnoresAbsentKeys) {
  // 3 - 1 leaves 2; 3 - 3 = 0 and 3 - 5 = -2 both remove the record; 1 - 0 keeps it unchanged.
  static const struct {
    int start, n, left;  // left 0: the record is gone
  } cases[] = {{3, 1, 2}, {3, 3, 0}, {3, 5, 0}, {1, 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " - " + std::to_string(c.n));
    ASSERT_EQ(xfilter_kvs_set_int(kvs_, "d", c.start), 0);
    EXPECT_EQ(xfilter_kvs_decrement(kvs_, "d", c.n), 0);
    EXPECT_EQ(xfilter_kvs_fetch_int(kvs_, "d"), c.left);
    // fetch_int gives 0 for a stored zero as well as for no record, so the raw bytes are needed to
    // prove the removal.
    EXPECT_EQ(raw("d") == "<absent>", c.left == 0);
    // Clears the record for the cases that leave one, so that the record count after the loop can
    // be 0. Where the decrement already removed it this delete fails, and its result is not
    // checked.
    xfilter_kvs_delete(kvs_, "d");
  }
  EXPECT_EQ(xfilter_kvs_decrement(kvs_, "absent", 1), 0);
  EXPECT_EQ(raw("absent"), "<absent>");
  EXPECT_EQ(xfilter_kvs_get_record_size(kvs_), 0);
}

// Zero or less means removal, and the result depends on there being something to remove: -1 on the
// absent key at first, 0 once a 9 is stored.
TEST_F(KvsIntTest, SetIntStoresReplacesAndRemoves) {
  EXPECT_EQ(xfilter_kvs_set_int(kvs_, "s", 0), -1);
  EXPECT_EQ(xfilter_kvs_set_int(kvs_, "s", -4), -1);
  EXPECT_EQ(raw("s"), "<absent>");
  EXPECT_EQ(xfilter_kvs_set_int(kvs_, "s", 5), 0);
  EXPECT_EQ(xfilter_kvs_set_int(kvs_, "s", 9), 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(kvs_, "s"), 9);
  EXPECT_EQ(xfilter_kvs_set_int(kvs_, "s", 0), 0);
  EXPECT_EQ(raw("s"), "<absent>");
}

// Three bytes are too few for a count. Each call must report -1 and leave the bytes, since
// overwriting them would destroy data of another kind.
TEST_F(KvsIntTest, RecordsThatAreNotCountsAreLeftAlone) {
  ASSERT_EQ(xfilter_kvs_insert(kvs_, "odd", "abc", 3), 0);
  EXPECT_EQ(xfilter_kvs_set_int(kvs_, "odd", 5), -1);
  EXPECT_EQ(xfilter_kvs_increment(kvs_, "odd", 1), -1);
  EXPECT_EQ(xfilter_kvs_decrement(kvs_, "odd", 1), -1);
  EXPECT_EQ(raw("odd"), "abc");
}

// Changing a count already read ends as increment and decrement end, in
// the result and in the record left, whatever the record was.
TEST_F(KvsIntTest, ChangeOfAReadCountEqualsIncrementAndDecrement) {
  // Receives the same starting record as kvs_ in each round but is changed by the plain
  // operations, which makes it the reference for the result and the bytes.
  XFilterKVS *twin = xfilter_kvs_open(dir_.file("twin.db").c_str());
  ASSERT_NE(twin, nullptr);
  // The starts cover no record, ordinary counts, the largest one (2147483647, where adding goes
  // past the range), an empty value, a value too short and one too long. The expected outcome is
  // not spelled out: both ways merely have to agree.
  static const struct {
    const char *value;  // nullptr: no record
    int size;
  } starts[] = {{nullptr, 0},
                {"\x03\0\0\0", 4},
                {"\x01\0\0\0", 4},
                {"\xff\xff\xff\x7f", 4},
                {"", 0},
                {"abc", 3},
                {"\x07\0\0\0rest", 8}};
  for (const auto &start : starts) {
    for (int n : {1, 3, 5}) {
      for (bool add : {true, false}) {
        SCOPED_TRACE(std::string(start.value ? start.value : "<none>") + " " +
                     std::to_string(n) + (add ? " add" : " sub"));
        for (XFilterKVS *k : {kvs_, twin}) {
          // Fails when nothing is there, as in the first round, so the result is ignored. Without
          // the delete, the insert below would fail on the key left by the round before.
          xfilter_kvs_delete(k, "c");
          if (start.value != nullptr) {
            ASSERT_EQ(xfilter_kvs_insert(k, "c", start.value, start.size), 0);
          }
        }
        int old = -1;
        // The kind and the old count are handed on to the change below, which does not read the
        // record again; no write to kvs_ may come between the two calls.
        int kind = xfilter_kvs_read_int(kvs_, "c", &old);
        int changed = xfilter_kvs_change_read_int(kvs_, "c", kind, old, n, add);
        int expected = add ? xfilter_kvs_increment(twin, "c", n)
                           : xfilter_kvs_decrement(twin, "c", n);
        EXPECT_EQ(changed, expected);
        // 16 bytes hold the longest value met here, the 8-byte one, so no difference is hidden by
        // a cut.
        char mine[16], theirs[16];
        int mine_size = xfilter_kvs_fetch(kvs_, "c", mine, sizeof(mine));
        int theirs_size = xfilter_kvs_fetch(twin, "c", theirs, sizeof(theirs));
        // Has to stop the test on a difference, because the comparison below uses one size for
        // both buffers.
        ASSERT_EQ(mine_size, theirs_size);
        // -1 (absent) and 0 (empty) leave no bytes to compare; the sizes above have already told
        // those two apart.
        if (mine_size > 0) {
          EXPECT_EQ(std::string(mine, mine_size),
                    std::string(theirs, mine_size));
        }
      }
    }
  }
  EXPECT_EQ(xfilter_kvs_close(twin), 0);
}

TEST_F(KvsIntTest, CountSumAddsCountsOnly) {
  // An empty store sums to 0; -1 is kept for a walk that fails.
  EXPECT_EQ(xfilter_kvs_count_sum(kvs_), 0);
  xfilter_kvs_set_int(kvs_, "a", 1);
  xfilter_kvs_set_int(kvs_, "b", 2);
  xfilter_kvs_set_int(kvs_, "c", 7);
  xfilter_kvs_insert(kvs_, "odd", "abc", 3);
  xfilter_kvs_insert(kvs_, "long", "\x05\0\0\0\0", 5);
  // 1 + 2 + 7. The 5-byte record is skipped although fetch_int would read it as 5: in a walk only
  // a value of exactly 4 bytes is a count.
  EXPECT_EQ(xfilter_kvs_count_sum(kvs_), 10);
  int sum = 0;
  EXPECT_EQ(xfilter_kvs_sum_counts(kvs_, &sum), 0);
  EXPECT_EQ(sum, 10);
}

TEST_F(KvsIntTest, BatchBracketsDoNothingWithQdbm) {
  EXPECT_EQ(xfilter_kvs_begin(kvs_), 0);
  EXPECT_EQ(xfilter_kvs_end(kvs_), 0);
}

// Each call below must log one warning under its own name. The log is checked by position, so a
// call added in the middle shifts the indexes and the total of 18.
TEST_F(KvsIntTest, NullHandleIsAPreconditionFailureForEveryOperation) {
  LogCapture log;
  char buf[4];
  EXPECT_EQ(xfilter_kvs_get_file(nullptr), nullptr);
  EXPECT_EQ(xfilter_kvs_get_handle(nullptr), nullptr);
  EXPECT_EQ(xfilter_kvs_close(nullptr), -1);
  EXPECT_EQ(xfilter_kvs_insert(nullptr, "k", "v", 1), -1);
  EXPECT_EQ(xfilter_kvs_delete(nullptr, "k"), -1);
  EXPECT_EQ(xfilter_kvs_update(nullptr, "k", "v", 1), -1);
  EXPECT_EQ(xfilter_kvs_fetch(nullptr, "k", buf, 4), -1);
  EXPECT_EQ(xfilter_kvs_begin(nullptr), -1);
  EXPECT_EQ(xfilter_kvs_end(nullptr), -1);
  EXPECT_EQ(xfilter_kvs_get_record_size(nullptr), -1);
  EXPECT_EQ(xfilter_kvs_foreach(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(xfilter_kvs_fetch_int(nullptr, "k"), -1);
  EXPECT_EQ(xfilter_kvs_set_int(nullptr, "k", 1), -1);
  EXPECT_EQ(xfilter_kvs_increment(nullptr, "k", 1), -1);
  EXPECT_EQ(xfilter_kvs_decrement(nullptr, "k", 1), -1);
  EXPECT_EQ(xfilter_kvs_count_sum(nullptr), -1);
  int count = 5;
  EXPECT_EQ(xfilter_kvs_read_int(nullptr, "k", &count), -1);
  // The 5 is overwritten even though the call fails, so a caller that ignores the result finds 0
  // and not an old count.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(xfilter_kvs_put_int(nullptr, "k", 1), -1);
  // Stops the test on a wrong number, since the entries are indexed up to 17 below.
  ASSERT_EQ(log.entries().size(), 18u);
  EXPECT_EQ(log.entries()[0].message,
            "xfilter_kvs_get_file: assertion 'kvs != NULL' failed");
  EXPECT_EQ(log.entries()[15].message,
            "xfilter_kvs_count_sum: assertion 'kvs != NULL' failed");
  EXPECT_EQ(log.entries()[17].message,
            "xfilter_kvs_put_int: assertion 'kvs != NULL' failed");
  for (const auto &e : log.entries()) {
    EXPECT_EQ(e.domain, "");
    EXPECT_NE(e.message.find("assertion 'kvs != NULL' failed"),
              std::string::npos);
  }
}

// A test double: an engine on a std::map that has batch brackets.
std::map<std::string, std::string> memory;
// Counts the calls of mem_begin; the fixture sets it back to 0 before each of its tests.
int begins = 0;

// The file name is only recorded, not used to choose records: two stores opened under different
// names share the one map. The new handle gets its operations from the registered engine, so this
// relies on the memory engine being registered.
XFilterKVS *mem_open(const char *file) {
  return xfilter_kvs_handle_new(file, &memory);
}
// Nothing to release: the handle record is freed by xfilter_kvs_close(), and the records stay in
// the map until the fixture clears it.
int mem_close(XFilterKVS *) { return 0; }
int mem_insert(XFilterKVS *, const char *key, const void *value, int size) {
  // emplace leaves an existing entry untouched and reports false, which gives the failure an
  // engine owes for an insert on a present key.
  return memory.emplace(key,
                        std::string(static_cast<const char *>(value), size))
                 .second
             ? 0
             : -1;
}
int mem_delete(XFilterKVS *, const char *key) {
  return memory.erase(key) == 1 ? 0 : -1;
}
int mem_update(XFilterKVS *, const char *key, const void *value, int size) {
  memory[key] = std::string(static_cast<const char *>(value), size);
  return 0;
}
int mem_fetch(XFilterKVS *, const char *key, void *buf, int size) {
  auto it = memory.find(key);
  if (it == memory.end()) return -1;
  // Copies no more than the caller's buffer takes and returns the number copied, not the full
  // length of the value.
  int n = std::min<int>(size, it->second.size());
  memcpy(buf, it->second.data(), n);
  return n;
}
// Returns the running count instead of 0, so a test can see that the engine's own result is passed
// through unchanged.
int mem_begin(XFilterKVS *) { return ++begins; }
int mem_size(XFilterKVS *) { return static_cast<int>(memory.size()); }
// A visitor that stops the walk is no failure, so the result is 0 either way.
int mem_foreach(XFilterKVS *kvs, XFilterKVSForeachFunc func, void *data) {
  for (const auto &[k, v] : memory)
    if (func(kvs, k.c_str(), v.data(), v.size(), data) < 0) break;
  return 0;
}

// Each test starts with no engine registered and leaves the memory engine's
// records behind it.
class KvsEngineTest : public testing::Test {
 protected:
  // The registration outlives a test, and KvsIntTest leaves QDBM registered, so it must be cleared
  // for the test that expects an open to fail.
  void SetUp() override {
    xfilter_kvs_reset_engine();
    memory.clear();
    begins = 0;
  }
  void TearDown() override { xfilter_kvs_reset_engine(); }

  // The entries follow the field order of XFilterKVSEngine. The null one is end, which an engine
  // may leave out.
  static constexpr XFilterKVSEngine kMemoryEngine = {
      mem_open,  mem_close, mem_insert, mem_delete, mem_update,
      mem_fetch, mem_begin, nullptr,    mem_size,   mem_foreach};
};

TEST_F(KvsEngineTest, OperationsGoToTheRegisteredEngine) {
  {
    // Before registration nothing can be opened.
    LogCapture log;
    EXPECT_EQ(xfilter_kvs_open("x.db"), nullptr);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "xfilter_kvs_open: assertion 'ke.open != NULL' failed"});
    EXPECT_EQ(xfilter_kvs_set_engine(nullptr), -1);
  }

  ASSERT_EQ(xfilter_kvs_set_engine(&kMemoryEngine), 0);
  XFilterKVS *kvs = xfilter_kvs_open("mem.db");
  ASSERT_NE(kvs, nullptr);
  EXPECT_STREQ(xfilter_kvs_get_file(kvs), "mem.db");
  EXPECT_EQ(xfilter_kvs_get_handle(kvs), &memory);
  xfilter_kvs_increment(kvs, "a", 2);
  xfilter_kvs_increment(kvs, "b", 3);
  EXPECT_EQ(memory.size(), 2u);
  EXPECT_EQ(xfilter_kvs_count_sum(kvs), 5);
  // 1 is what mem_begin returns on its first call; the 0 of the end below comes from the store
  // layer, as this engine has no end.
  EXPECT_EQ(xfilter_kvs_begin(kvs), 1);
  EXPECT_EQ(xfilter_kvs_end(kvs), 0);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

TEST_F(KvsEngineTest, AStoreKeepsTheEngineThatOpenedItUntilItIsClosed) {
  // Declared before the stores, so it is destroyed after them and the directory outlasts the open
  // files.
  ScopedTempDir dir;
  ASSERT_EQ(xfilter_kvs_qdbm_register(), 0);
  XFilterKVSPtr depot(xfilter_kvs_open(dir.file("depot.db").c_str()));
  ASSERT_NE(depot, nullptr);

  // Another engine registered, then none at all: the open store still
  // reads, writes and closes through QDBM, and the memory engine sees none
  // of it.
  ASSERT_EQ(xfilter_kvs_set_engine(&kMemoryEngine), 0);
  XFilterKVSPtr mem(xfilter_kvs_open("mem.db"));
  ASSERT_NE(mem, nullptr);
  // From here on the handles have only the operations they took when opened.
  xfilter_kvs_reset_engine();
  EXPECT_EQ(xfilter_kvs_increment(depot.get(), "k", 7), 0);
  EXPECT_EQ(xfilter_kvs_fetch_int(depot.get(), "k"), 7);
  EXPECT_EQ(xfilter_kvs_get_record_size(depot.get()), 1);
  EXPECT_EQ(xfilter_kvs_increment(mem.get(), "m", 1), 0);
  // Only "m" may be in the map; a second record would mean that the write to the Depot store went
  // to the wrong engine.
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory.count("k"), 0u);
  // release() gives up ownership, so the result of the close can be checked and the pointer does
  // not close the store a second time.
  EXPECT_EQ(xfilter_kvs_close(depot.release()), 0);
  EXPECT_EQ(xfilter_kvs_close(mem.release()), 0);

  // What was written reached the Depot file.
  ASSERT_EQ(xfilter_kvs_qdbm_register(), 0);
  // The first handle is closed by now, so the 7 read below has to come from the file.
  XFilterKVSPtr again(xfilter_kvs_open(dir.file("depot.db").c_str()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(xfilter_kvs_fetch_int(again.get(), "k"), 7);
}

// A lookup in two stores goes through the engines' own lookup in both when
// they are not of one engine, or their engine has no lookup of a pair.
TEST_F(KvsEngineTest, ALookupInStoresOfTwoEnginesAsksEach) {
  ScopedTempDir dir;
  ASSERT_EQ(xfilter_kvs_qdbm_register(), 0);
  XFilterKVSPtr depot(xfilter_kvs_open(dir.file("depot.db").c_str()));
  ASSERT_EQ(xfilter_kvs_set_engine(&kMemoryEngine), 0);
  XFilterKVSPtr mem(xfilter_kvs_open("mem.db"));
  XFilterKVSPtr mem2(xfilter_kvs_open("mem2.db"));  // the same records
  ASSERT_NE(depot, nullptr);
  ASSERT_NE(mem, nullptr);
  xfilter_kvs_set_int(depot.get(), "k", 7);
  xfilter_kvs_set_int(mem.get(), "k", 3);
  xfilter_kvs_update(mem.get(), "odd", "abc", 3);
  int counts[2];
  // Asked in both orders, as counts[0] belongs to the first argument and not to a particular
  // engine.
  xfilter_kvs_fetch_int_pair(depot.get(), mem.get(), "k", counts);
  EXPECT_EQ(counts[0], 7);
  EXPECT_EQ(counts[1], 3);
  xfilter_kvs_fetch_int_pair(mem.get(), depot.get(), "k", counts);
  EXPECT_EQ(counts[0], 3);
  EXPECT_EQ(counts[1], 7);
  // Both stores are of one engine here, but it offers no lookup of a pair, so each is asked by
  // itself. The 3 bytes of "odd" read as 0.
  xfilter_kvs_fetch_int_pair(mem.get(), mem2.get(), "odd", counts);
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[1], 0);
  xfilter_kvs_fetch_int_pair(depot.get(), mem.get(), "none", counts);
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[1], 0);
  xfilter_kvs_prefetch_pair(depot.get(), mem.get(), "k");  // ignored
  LogCapture log;
  // A null handle spoils only its own half: -1 for it with one warning, while the other store is
  // still read.
  xfilter_kvs_fetch_int_pair(nullptr, mem.get(), "k", counts);
  EXPECT_EQ(counts[0], -1);
  EXPECT_EQ(counts[1], 3);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "xfilter_kvs_fetch_int: assertion 'kvs != NULL' failed"});
}

int syncs_a = 0, syncs_b = 0;
// The comma operator counts the call and then returns 0, the success result of a sync.
int sync_a(XFilterKVS *) { return ++syncs_a, 0; }
int sync_b(XFilterKVS *) { return ++syncs_b, 0; }

TEST_F(KvsEngineTest, AStoreKeepsTheSyncOfTheEngineThatOpenedIt) {
  static const XFilterKVSEngineExtra kExtraA = {.sync = sync_a};
  static const XFilterKVSEngineExtra kExtraB = {.sync = sync_b};
  syncs_a = syncs_b = 0;
  ASSERT_EQ(xfilter_kvs_set_engine(&kMemoryEngine), 0);
  xfilter_kvs_set_engine_extra(&kExtraA);
  XFilterKVSPtr first(xfilter_kvs_open("a.db"));
  xfilter_kvs_set_engine_extra(&kExtraB);
  XFilterKVSPtr second(xfilter_kvs_open("b.db"));
  // Both stores use the same basic engine and differ only in the extra operations registered when
  // each was opened. With the registration gone, the counts of 2 and 1 can come only from what the
  // handles kept.
  xfilter_kvs_reset_engine();
  EXPECT_EQ(xfilter_kvs_sync(first.get()), 0);
  EXPECT_EQ(xfilter_kvs_sync(first.get()), 0);
  EXPECT_EQ(xfilter_kvs_sync(second.get()), 0);
  EXPECT_EQ(syncs_a, 2);
  EXPECT_EQ(syncs_b, 1);
  EXPECT_EQ(xfilter_kvs_close(first.release()), 0);
  EXPECT_EQ(xfilter_kvs_close(second.release()), 0);
}

TEST(KvsDecodeIntTest, OnlyAFourByteValueIsACount) {
  int count = -1;
  EXPECT_TRUE(xfilter_kvs_decode_int("\x04\x03\x02\x01", 4, &count));
  EXPECT_EQ(count, 0x01020304);
  // All bits set reads as -1, so the value is signed.
  EXPECT_TRUE(xfilter_kvs_decode_int("\xff\xff\xff\xff", 4, &count));
  EXPECT_EQ(count, -1);
  count = 9;
  EXPECT_FALSE(xfilter_kvs_decode_int("\x01\x00\x00", 3, &count));
  EXPECT_FALSE(xfilter_kvs_decode_int("\x01\x00\x00\x00\x00", 5, &count));
  // A refused record leaves the output as it was, unlike read_int, which sets it to 0.
  EXPECT_EQ(count, 9);
}

// Stands for an engine whose walk cannot start; the visit function is not called.
int failing_foreach(XFilterKVS *, XFilterKVSForeachFunc, void *) { return -1; }

TEST_F(KvsEngineTest, WalkThatFailsIsNotASumOfZero) {
  static const XFilterKVSEngine engine = {
      mem_open,  mem_close, mem_insert, mem_delete, mem_update,
      mem_fetch, nullptr,   nullptr,    mem_size,   failing_foreach};
  ASSERT_EQ(xfilter_kvs_set_engine(&engine), 0);
  XFilterKVS *kvs = xfilter_kvs_open("mem.db");
  ASSERT_NE(kvs, nullptr);
  // A count of 2 is stored, so a total of 0 would be plainly wrong.
  xfilter_kvs_increment(kvs, "a", 2);
  EXPECT_EQ(xfilter_kvs_count_sum(kvs), -1);
  int sum = 42;
  EXPECT_EQ(xfilter_kvs_sum_counts(kvs, &sum), -1);
  // The untouched 42 shows that a failed walk hands out no partial total; the return value is the
  // only sign of the failure.
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

}  // namespace
