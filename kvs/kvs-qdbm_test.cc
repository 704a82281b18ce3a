/*
 * Drives the QDBM engine through the public store calls and checks the outcome against Depot
 * itself: answers, bucket counts, locks and whole files byte for byte. Random operations come from
 * fixed seeds, so two runs take the same steps and can be compared. Locks, kills and signals are
 * tried with forked children, which talk to the parent over pipes and leave by _exit. The read
 * budget, the pretended version and the verify mode are process-wide: the first two take effect
 * when a store is opened, the last at each lookup, so tests set them around an open and put them
 * back.
 */
#include "kvs/kvs-qdbm.h"

#include <depot.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kvs/kvs.h"
#include "util/termination.h"
#include "util/testutil.h"

namespace {

// "k<i>", built without operator+ (GCC 12 warns falsely on it when inlined).
std::string numbered(const char *prefix, int i) {
  std::string key = prefix;
  key += std::to_string(i);
  return key;
}

// Gives a test its own temporary directory and makes QDBM the engine before its body runs. The
// engine setting belongs to the process, not to the fixture.
class QdbmTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(xfilter_kvs_qdbm_register(), 0); }

  std::string path(const char *name = "store.db") { return dir_.file(name); }

  ScopedTempDir dir_;
};

// What collect() gathers in a walk. A stop_after larger than the number of records lets the walk
// run to its end.
struct Visit {
  std::vector<std::string> keys;
  int stop_after;  // return -1 after this many records
};

// The check comes after the push, so stop_after = 1 still records one key before the walk is told
// to stop.
int collect(XFilterKVS *, const char *key, const void *, int, void *data) {
  Visit *v = static_cast<Visit *>(data);
  v->keys.push_back(key);
  return static_cast<int>(v->keys.size()) >= v->stop_after ? -1 : 0;
}

TEST_F(QdbmTest, OpenCreatesAnEmptyDatabase) {
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  EXPECT_STREQ(xfilter_kvs_get_file(kvs), path().c_str());
  EXPECT_EQ(xfilter_kvs_get_record_size(kvs), 0);
  Visit none{{}, 100};
  EXPECT_EQ(xfilter_kvs_foreach(kvs, collect, &none), 0);
  EXPECT_TRUE(none.keys.empty());
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
  EXPECT_TRUE(g_file_test(path().c_str(), G_FILE_TEST_IS_REGULAR));
  // The nine bytes are the seven of "[depot]", a newline and a form feed.
  EXPECT_EQ(read_file(path()).substr(0, 9), "[depot]\n\f");
}

// The bucket count in a Depot file's header.
int32_t buckets_of(const std::string &file) {
  // Reads the bucket count as a native int at offset 32 of the 48-byte header. A file shorter than
  // the header gives 0, which matches none of the expected counts.
  std::string head = read_file(file).substr(0, 48);
  int32_t bnum = 0;
  if (head.size() == 48) memcpy(&bnum, head.data() + 32, sizeof(bnum));
  return bnum;
}

TEST_F(QdbmTest, NewStoresGetManyBucketsAndOldOnesKeepTheirs) {
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
  EXPECT_EQ(buckets_of(path()), 131071);

  // A store made with QDBM's default count is used as it is.
  std::string old = path("old.db");
  // A bucket count of 0 asks Depot for its default, which the check below pins to 8191.
  DEPOT *depot = dpopen(old.c_str(), DP_OWRITER | DP_OCREAT, 0);
  ASSERT_NE(depot, nullptr);
  // The key length -1 makes Depot take strlen of the key. The four value bytes are the int 1 in
  // little-endian order, which is what the integer fetch below reads back.
  ASSERT_TRUE(dpput(depot, "kept", -1, "\1\0\0\0", 4, DP_DOVER));
  ASSERT_TRUE(dpclose(depot));
  ASSERT_EQ(buckets_of(old), 8191);
  kvs = xfilter_kvs_open(old.c_str());
  ASSERT_NE(kvs, nullptr);
  EXPECT_EQ(xfilter_kvs_fetch_int(kvs, "kept"), 1);
  // A write must not lay the file out anew either: the count is checked again after this one.
  EXPECT_EQ(xfilter_kvs_increment(kvs, "new", 2), 0);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
  EXPECT_EQ(buckets_of(old), 8191);
}

TEST_F(QdbmTest, InsertKeepsUpdateReplacesFetchCutsAndDeleteNeedsTheKey) {
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  EXPECT_EQ(xfilter_kvs_insert(kvs, "k", "0123456789", 10), 0);
  // An insert never replaces: it fails on a key that exists and leaves the ten bytes as they were,
  // as the next fetches show.
  EXPECT_EQ(xfilter_kvs_insert(kvs, "k", "other", 5), -1);
  char buf[16];
  // The result is the number of bytes copied, not the length of the stored value: 4 here for a
  // value of 10, and 10 when the buffer has room for 16.
  EXPECT_EQ(xfilter_kvs_fetch(kvs, "k", buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(xfilter_kvs_fetch(kvs, "k", buf, sizeof(buf)), 10);
  EXPECT_EQ(xfilter_kvs_update(kvs, "k", "new", 3), 0);
  EXPECT_EQ(xfilter_kvs_fetch(kvs, "k", buf, sizeof(buf)), 3);
  EXPECT_EQ(std::string(buf, 3), "new");
  // An update of a missing key creates it. Together with the delete of "k" below, that leaves one
  // record.
  EXPECT_EQ(xfilter_kvs_update(kvs, "fresh", "v", 1), 0);
  EXPECT_EQ(xfilter_kvs_fetch(kvs, "absent", buf, sizeof(buf)), -1);
  EXPECT_EQ(xfilter_kvs_delete(kvs, "absent"), -1);
  EXPECT_EQ(xfilter_kvs_delete(kvs, "k"), 0);
  EXPECT_EQ(xfilter_kvs_get_record_size(kvs), 1);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);

  // What was written is there after reopening.
  kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  EXPECT_EQ(xfilter_kvs_fetch(kvs, "fresh", buf, sizeof(buf)), 1);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

TEST_F(QdbmTest, ForeachVisitsEveryRecordOrStopsEarly) {
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  for (const char *k : {"a", "b", "c"}) xfilter_kvs_set_int(kvs, k, 1);
  Visit all{{}, 100};
  EXPECT_EQ(xfilter_kvs_foreach(kvs, collect, &all), 0);
  // A walk follows the order of the file, not that of the keys, so the keys are sorted before they
  // are compared.
  std::sort(all.keys.begin(), all.keys.end());
  EXPECT_EQ(all.keys, (std::vector<std::string>{"a", "b", "c"}));
  Visit one{{}, 1};
  // Stopping early is not an error: the walk returns 0 when the callback returns a negative
  // number, just as at its end.
  EXPECT_EQ(xfilter_kvs_foreach(kvs, collect, &one), 0);
  EXPECT_EQ(one.keys.size(), 1u);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

int value_size_of_big(XFilterKVS *, const char *, const void *, int size,
                      void *data) {
  *static_cast<int *>(data) = size;
  return 0;
}

// The walk reads into a fixed buffer of 1024 bytes, so the callback gets the first 1024 of the
// 3000 bytes and the cut size, with no sign that more is stored.
TEST_F(QdbmTest, ForeachCutsLongValuesTo1024Bytes) {
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  std::string big(3000, 'v');
  xfilter_kvs_update(kvs, "big", big.data(), big.size());
  int seen = 0;
  EXPECT_EQ(xfilter_kvs_foreach(kvs, value_size_of_big, &seen), 0);
  EXPECT_EQ(seen, 1024);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

TEST_F(QdbmTest, WhatWasReadOrWrittenBeforeIsAnsweredAsTheFileWould) {
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  // More records than the engine keeps in memory at once.
  constexpr int kRecords = 70000;
  // Key i gets i % 7 + 1, a count from 1 to 7. Every third key then loses 100, and a count stops
  // at 0 instead of going negative: for i = 3 the 4 becomes 0, while i = 4 keeps its 5.
  for (int i = 0; i < kRecords; i++) {
    std::string key = numbered("k", i);
    xfilter_kvs_increment(kvs, key.c_str(), i % 7 + 1);
    if (i % 3 == 0) xfilter_kvs_decrement(kvs, key.c_str(), 100);
  }
  char buf[8];
  // The miss comes first on purpose: the insert that follows must be seen by the next fetch, so an
  // earlier "absent" answer may not outlive the write.
  EXPECT_EQ(xfilter_kvs_fetch(kvs, "absent", buf, 4), -1);
  EXPECT_EQ(xfilter_kvs_insert(kvs, "absent", "abcdefgh", 8), 0);
  // The short fetch comes before the full one, so an answer cut to 4 bytes must not limit the
  // later one to 4.
  EXPECT_EQ(xfilter_kvs_fetch(kvs, "absent", buf, 4), 4);
  EXPECT_EQ(xfilter_kvs_fetch(kvs, "absent", buf, 8), 8);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  EXPECT_EQ(xfilter_kvs_insert(kvs, "absent", "x", 1), -1);
  EXPECT_EQ(xfilter_kvs_fetch(kvs, "absent", buf, 8), 8);
  // These answers come from the store that did the writing. They are compared after the reopen,
  // with both the expected counts and what the file then gives.
  std::vector<int> seen;
  for (int i = 0; i < kRecords; i++)
    seen.push_back(xfilter_kvs_fetch_int(kvs, numbered("k", i).c_str()));
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);

  kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  for (int i = 0; i < kRecords; i++) {
    int expected = i % 3 == 0 ? 0 : i % 7 + 1;
    ASSERT_EQ(seen[i], expected) << i;
    ASSERT_EQ(xfilter_kvs_fetch_int(kvs, numbered("k", i).c_str()), expected)
        << i;
  }
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

// Random inserts, updates (same size and not), increments and deletes on a
// few thousand keys, among them keys whose hashes collide.
struct RandomOps {
  // The seed fixes the whole sequence of operations, provided the draws are made in the same
  // order. An added or moved call of rng changes every later one.
  explicit RandomOps(unsigned seed) : rng(seed) {}
  std::mt19937 rng;
  std::vector<std::string> keys() {
    std::vector<std::string> k = {"pnxtMaYZuU", "TVkKPEHaHo", "GlLZjyT53",
                                  "4WNPGxMaiA", "KU78BG6QMZ", "ifuueqrbUj",
                                  "abcd",       "wxyz"};
    for (int i = 0; i < 4000; i++) k.push_back(numbered("key", i));
    return k;
  }
  // A value of 4 bytes mostly, of another size sometimes.
  std::string value() {
    // Seven values in eight have 4 bytes, the size of a count, so updates often meet a value of
    // the same size and can overwrite it in place. The others have 0 to 11 bytes, which includes
    // empty values and now and then 4 again.
    int size = rng() % 8 == 0 ? static_cast<int>(rng() % 12) : 4;
    std::string v(size, '\0');
    for (char &c : v) c = static_cast<char>(rng());
    return v;
  }
};

TEST_F(QdbmTest, EveryLookupThroughTheFileMapAnswersAsDepotDoes) {
  // The first lookups read the file, the later ones use the map.
  xfilter_kvs_qdbm_set_read_budget(5000);
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  // The store took the budget of 5000 when it was opened and keeps it. The default is put back
  // before the assertion, so a failed open does not leave the small budget to later tests.
  xfilter_kvs_qdbm_set_read_budget(-1);
  ASSERT_NE(kvs, nullptr);
  xfilter_kvs_qdbm_set_verify(1);
  RandomOps ops(7);
  std::vector<std::string> keys = ops.keys();
  long fetches = 0;
  char buf[16];
  for (int round = 0; round < 40000; round++) {
    const std::string &key = keys[ops.rng() % keys.size()];
    // Two of the six draws are plain fetches. Inserts, updates and deletes do not pass through the
    // engine's fetch and so are not counted, while an increment has to fetch the old count once.
    switch (ops.rng() % 6) {
      case 0: {
        std::string v = ops.value();
        xfilter_kvs_insert(kvs, key.c_str(), v.data(), v.size());
        break;
      }
      case 1: {
        std::string v = ops.value();
        xfilter_kvs_update(kvs, key.c_str(), v.data(), v.size());
        break;
      }
      case 2:
        xfilter_kvs_delete(kvs, key.c_str());
        break;
      case 3:
        xfilter_kvs_increment(kvs, key.c_str(), 3);
        fetches++;
        break;
      default:
        xfilter_kvs_fetch(kvs, key.c_str(), buf, 1 + ops.rng() % sizeof(buf));
        fetches++;
        break;
    }
  }
  for (const std::string &key : keys) {
    xfilter_kvs_fetch(kvs, key.c_str(), buf, sizeof(buf));
    std::string absent = key + "-absent";
    xfilter_kvs_fetch(kvs, absent.c_str(), buf, 4);
    fetches += 2;
  }
  // A lookup the map could not decide is left out of this count, so equality also shows that the
  // map gave an answer each time instead of leaving it to Depot.
  EXPECT_EQ(xfilter_kvs_qdbm_verified_lookups(), fetches);
  EXPECT_EQ(xfilter_kvs_qdbm_verify_mismatches(), 0);
  xfilter_kvs_qdbm_set_verify(0);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

// The classifier reads each token from both stores at once; that must give
// what two lookups give, through the reads of a run's first lookups and
// through the map after them, on stores of different bucket counts.
TEST_F(QdbmTest, ALookupInTwoStoresAnswersAsTwoLookupsDo) {
  // With 7 buckets for some thousands of keys, hundreds of records share a bucket and a search has
  // to go down a deep tree. The file is made by Depot beforehand because an existing file keeps
  // its bucket count when the engine opens it.
  DEPOT *small = dpopen(path("small.db").c_str(), DP_OWRITER | DP_OCREAT, 7);
  ASSERT_NE(small, nullptr);
  ASSERT_TRUE(dpclose(small));
  xfilter_kvs_qdbm_set_read_budget(1000);  // reads first, then maps
  XFilterKVSPtr a(xfilter_kvs_open(path("small.db").c_str()));
  XFilterKVSPtr b(xfilter_kvs_open(path().c_str()));
  xfilter_kvs_qdbm_set_read_budget(-1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  RandomOps ops(11);
  std::vector<std::string> keys = ops.keys();
  for (const std::string &key : keys) {
    // The operation is drawn for each store separately, so a key can be in one and missing or
    // deleted in the other. A result taken from the wrong store would then show.
    for (XFilterKVS *kvs : {a.get(), b.get()}) {
      switch (ops.rng() % 4) {
        case 0:
          break;  // absent
        case 1: {
          std::string v = ops.value();  // a count or not
          xfilter_kvs_update(kvs, key.c_str(), v.data(), v.size());
          break;
        }
        case 2:
          // Setting and then deleting is not the same as never writing: the search can meet the
          // remains of a removed record and must still answer that the key is absent.
          xfilter_kvs_set_int(kvs, key.c_str(), 1 + ops.rng() % 1000);
          xfilter_kvs_delete(kvs, key.c_str());  // deleted
          break;
        default:
          xfilter_kvs_set_int(kvs, key.c_str(), 1 + ops.rng() % 1000);
      }
    }
  }
  xfilter_kvs_qdbm_set_verify(1);
  long pairs = 0;
  for (int pass = 0; pass < 2; pass++) {
    for (const std::string &key : keys) {
      for (const std::string &k : {key, key + "-absent"}) {
        int want[2] = {xfilter_kvs_fetch_int(a.get(), k.c_str()),
                       xfilter_kvs_fetch_int(b.get(), k.c_str())};
        // The start value is there to show a result that the pair call failed to write.
        int got[2] = {-7, -7};
        xfilter_kvs_fetch_int_pair(a.get(), b.get(), k.c_str(), got);
        ASSERT_EQ(got[0], want[0]) << k;
        ASSERT_EQ(got[1], want[1]) << k;
        xfilter_kvs_prefetch_pair(a.get(), b.get(), k.c_str());  // a hint only
        // There are 4008 keys, each tried as it is and with a suffix, in two passes: 16032 pairs.
        // Each adds two single lookups and the two of the pair call, 64128 in all; the prefetch
        // adds none.
        pairs++;
      }
    }
  }
  // Each pair is two lookups, each asked of Depot too.
  EXPECT_EQ(xfilter_kvs_qdbm_verified_lookups(), 4 * pairs);
  EXPECT_EQ(xfilter_kvs_qdbm_verify_mismatches(), 0);
  xfilter_kvs_qdbm_set_verify(0);
}

// The file layout is read by hand only for the QDBM versions it was checked
// against; any other version's stores leave every search to Depot.
TEST_F(QdbmTest, OnlyTheCheckedQdbmVersionsHaveTheirFilesReadDirectly) {
  EXPECT_STREQ(xfilter_kvs_qdbm_version(), dpversion);
  struct Case {
    const char *version;
    bool read_directly;
  };
  for (Case c :
       {Case{"1.8.78", true}, Case{"1.8.79", false}, Case{"1.8.77", false},
        Case{"1.8.7", false}, Case{"1.8.780", false}, Case{"1.8.78.1", false},
        Case{"2.0.0", false}, Case{"", false}}) {
    SCOPED_TRACE(c.version);
    xfilter_kvs_qdbm_set_version(c.version);
    EXPECT_STREQ(xfilter_kvs_qdbm_version(), c.version);
    EXPECT_EQ(xfilter_kvs_qdbm_map_reader_in_use(), c.read_directly);
    // Starts each version on a new file, so that the first write below is an insert and the counts
    // come out the same.
    g_unlink(path().c_str());
    XFilterKVSPtr kvs(xfilter_kvs_open(path().c_str()));
    // Whether a store may use the map is settled when it is opened, so the real version can be put
    // back at once without changing how this store searches.
    xfilter_kvs_qdbm_set_version(nullptr);
    ASSERT_NE(kvs, nullptr);
    xfilter_kvs_qdbm_set_verify(1);
    xfilter_kvs_set_int(kvs.get(), "token", 2);  // a lookup, an insert
    xfilter_kvs_set_int(kvs.get(), "token", 3);  // an overwrite
    EXPECT_EQ(xfilter_kvs_fetch_int(kvs.get(), "token"), 3);
    EXPECT_EQ(xfilter_kvs_delete(kvs.get(), "token"), 0);  // a size probe
    EXPECT_EQ(xfilter_kvs_fetch_int(kvs.get(), "token"), 0);
    // Each of the two sets looks the key up first, and the two integer fetches make it four
    // lookups. The searches are those four plus one for the overwrite and one for the size probe
    // of the delete, six in all. Without the map both counts stay at 0.
    EXPECT_EQ(xfilter_kvs_qdbm_verified_lookups(), c.read_directly ? 4 : 0);
    EXPECT_EQ(xfilter_kvs_qdbm_map_searches(), c.read_directly ? 6 : 0);
    xfilter_kvs_qdbm_set_verify(0);
  }
  EXPECT_STREQ(xfilter_kvs_qdbm_version(), dpversion);
}

// What random operations on two stores (one of few buckets, so that trees
// grow deep) answered, one after another, and the files they left.
struct Transcript {
  std::string answers;
  std::string first_file, second_file;
};

Transcript random_ops_on_two_stores(const std::string &first,
                                    const std::string &second) {
  Transcript t;
  g_unlink(first.c_str());
  g_unlink(second.c_str());
  DEPOT *small = dpopen(first.c_str(), DP_OWRITER | DP_OCREAT, 7);
  EXPECT_NE(small, nullptr);
  if (small == nullptr || !dpclose(small)) return t;
  xfilter_kvs_qdbm_set_read_budget(1000);  // reads first, then maps
  XFilterKVSPtr a(xfilter_kvs_open(first.c_str()));
  XFilterKVSPtr b(xfilter_kvs_open(second.c_str()));
  xfilter_kvs_qdbm_set_read_budget(-1);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  if (a == nullptr || b == nullptr) return t;
  RandomOps ops(5);
  std::vector<std::string> keys = ops.keys();
  // The space keeps neighbouring answers apart: without it, 1 followed by 23 would read the same
  // as 12 followed by 3.
  auto answer = [&t](long n) {
    t.answers += std::to_string(n);
    t.answers += ' ';
  };
  char buf[16];
  // Key, store, value and operation are drawn in every round, whatever the stores answered. A
  // wrong answer therefore shows up in the transcript but cannot send the rest of the run down
  // another path.
  for (int round = 0; round < 30000; round++) {
    const std::string &key = keys[ops.rng() % keys.size()];
    XFilterKVS *kvs = ops.rng() % 2 == 0 ? a.get() : b.get();
    std::string v = ops.value();
    switch (ops.rng() % 7) {
      case 0:
        answer(xfilter_kvs_insert(kvs, key.c_str(), v.data(), v.size()));
        break;
      case 1:
        answer(xfilter_kvs_update(kvs, key.c_str(), v.data(), v.size()));
        break;
      case 2:
        answer(xfilter_kvs_delete(kvs, key.c_str()));
        break;
      case 3:
        answer(xfilter_kvs_increment(kvs, key.c_str(), 3));
        break;
      case 4: {
        int got[2] = {-7, -7};
        xfilter_kvs_fetch_int_pair(a.get(), b.get(), key.c_str(), got);
        xfilter_kvs_prefetch_pair(a.get(), b.get(), key.c_str());
        answer(got[0]);
        answer(got[1]);
        break;
      }
      default: {
        int n = xfilter_kvs_fetch(kvs, key.c_str(), buf,
                                  1 + ops.rng() % sizeof(buf));
        answer(n);
        // Adds the bytes themselves, with their length, since random values may hold zero bytes.
        if (n > 0) t.answers.append(buf, n);
        break;
      }
    }
  }
  // The pointers are released and closed by hand, so that the result of the close is checked and
  // both files are finished before they are read.
  EXPECT_EQ(xfilter_kvs_close(a.release()), 0);
  EXPECT_EQ(xfilter_kvs_close(b.release()), 0);
  t.first_file = read_file(first);
  t.second_file = read_file(second);
  return t;
}

TEST_F(QdbmTest, AnUncheckedQdbmVersionGetsTheSameAnswersThroughDepot) {
  std::string first = path("a.db"), second = path("b.db");
  // Verify mode is off here, so these answers are those the map gave. In the third run it is on
  // and Depot's answers are returned instead.
  Transcript direct = random_ops_on_two_stores(first, second);
  // Each of the 30000 rounds adds at least a digit and a space. The check rules out a run that
  // gave up early, whose empty transcript would equal another empty one.
  ASSERT_GT(direct.answers.size(), 30000u);

  xfilter_kvs_qdbm_set_version("1.8.79");
  xfilter_kvs_qdbm_set_verify(1);  // counts any search of the map
  Transcript through_depot = random_ops_on_two_stores(first, second);
  // Both counts have to be taken before verify mode is set again below, which clears them.
  long lookups = xfilter_kvs_qdbm_verified_lookups();
  long searches = xfilter_kvs_qdbm_map_searches();
  xfilter_kvs_qdbm_set_version(nullptr);
  // The same operations with the version checked do search the map.
  xfilter_kvs_qdbm_set_verify(1);
  Transcript checked = random_ops_on_two_stores(first, second);
  long checked_searches = xfilter_kvs_qdbm_map_searches();
  xfilter_kvs_qdbm_set_verify(0);

  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(searches, 0);
  EXPECT_GT(checked_searches, 30000);
  EXPECT_TRUE(through_depot.answers == direct.answers) << "the answers differ";
  EXPECT_TRUE(through_depot.first_file == direct.first_file);
  EXPECT_TRUE(through_depot.second_file == direct.second_file);
  EXPECT_TRUE(checked.answers == direct.answers);
}

// Gives the same random writes to the engine and to plain Depot calls and expects identical files.
// This holds the engine's own reservations and in-place overwrites to the exact layout Depot would
// have produced.
TEST_F(QdbmTest, RandomWritesLeaveTheFileDepotAloneWouldWrite) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::string ours = path("ours.db"), depots = path("depots.db");
    g_unlink(ours.c_str());
    XFilterKVS *kvs = xfilter_kvs_open(ours.c_str());
    ASSERT_NE(kvs, nullptr);
    // The bucket count must be that of a store the engine creates, or the files would differ from
    // the header on. Truncating drops what the previous seed left, as the unlink does for the
    // other file.
    DEPOT *depot = dpopen(depots.c_str(), DP_OWRITER | DP_OCREAT | DP_OTRUNC,
                          kQdbmNewStoreBuckets);
    ASSERT_NE(depot, nullptr);
    RandomOps ops(seed);
    std::vector<std::string> keys = ops.keys();
    for (int round = 0; round < 30000; round++) {
      const std::string &key = keys[ops.rng() % keys.size()];
      std::string v = ops.value();
      switch (ops.rng() % 4) {
        case 0:
          // The engine reports success as 0 and Depot as nonzero, so both are turned into a bool.
          // Depot's keep mode refuses an existing key just as insert does, and the two must fail
          // in the same rounds.
          EXPECT_EQ(
              xfilter_kvs_insert(kvs, key.c_str(), v.data(), v.size()) == 0,
              dpput(depot, key.c_str(), -1, v.data(), v.size(), DP_DKEEP) != 0);
          break;
        case 1:
          EXPECT_EQ(xfilter_kvs_delete(kvs, key.c_str()) == 0,
                    dpout(depot, key.c_str(), -1) != 0);
          break;
        default:
          EXPECT_EQ(xfilter_kvs_update(kvs, key.c_str(), v.data(), v.size()),
                    0);
          EXPECT_TRUE(
              dpput(depot, key.c_str(), -1, v.data(), v.size(), DP_DOVER));
          break;
      }
    }
    // Both are closed before the files are read, as an open store may not have written its final
    // header yet.
    EXPECT_EQ(xfilter_kvs_close(kvs), 0);
    EXPECT_TRUE(dpclose(depot));
    std::string a = read_file(ours), b = read_file(depots);
    // Two files that could not be read would compare as equal; the minimum size excludes that.
    EXPECT_GT(a.size(), 100000u);
    EXPECT_TRUE(a == b) << "the files differ";
  }
}

// The second text begins like a Depot file but has a space where the real header has a newline and
// a form feed. Neither may be taken for a broken database, since a writer's open repairs those and
// would rewrite the file.
TEST_F(QdbmTest, AFileThatIsNotADatabaseIsNeverTouched) {
  for (const std::string text :
       {"my notes, not a database\n", "[depot] is what it says\n"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(g_file_set_contents(path("notes.db").c_str(), text.c_str(), -1,
                                    nullptr));
    LogCapture log;
    EXPECT_EQ(xfilter_kvs_open(path("notes.db").c_str()), nullptr);
    EXPECT_EQ(read_file(path("notes.db")), text);
    EXPECT_TRUE(log.entries().empty());
  }
}

// Reads decimal progress counts that a child writes to a pipe, one per line,
// until at least want have arrived; returns the last one.
int wait_for_progress(FILE *fp, int want) {
  int last = 0;
  // Ends at the end of the pipe as well, so a child that dies early does not block the parent. The
  // result is then below want, and 0 if nothing arrived.
  while (last < want && fscanf(fp, "%d", &last) == 1) {
  }
  return last;
}

// In a child: writes key<i> = i+1 for i = 0, 1, ... into the store, telling
// the parent after every 500 records, until stopped by a signal.
[[noreturn]] void write_forever(const std::string &file, int progress_fd,
                                bool orderly) {
  // Only an orderly writer catches the termination signals. The other one keeps their default
  // effect, though SIGKILL could not be caught in either case.
  if (orderly) termination_signals_install();
  xfilter_kvs_qdbm_register();
  XFilterKVS *kvs = xfilter_kvs_open(file.c_str());
  // Each failure has its own exit code, so the status the parent collects tells which step went
  // wrong.
  if (kvs == nullptr) _exit(10);
  for (int i = 0; i < 10000000; i++) {
    // The signal is looked at between records, so a record is never left half done and the keys
    // written form an unbroken run from 0.
    if (orderly && termination_signal() != 0) break;
    std::string key = numbered("key", i);
    if (xfilter_kvs_set_int(kvs, key.c_str(), i + 1) != 0) _exit(11);
    if ((i + 1) % 500 == 0) {
      std::string line = std::to_string(i + 1) + "\n";
      // Written straight to the descriptor, without a stdio buffer that a SIGKILL would discard.
      // The line follows the records it counts, so a reported number is never more than what the
      // store was given.
      if (write(progress_fd, line.data(), line.size()) < 0) _exit(12);
    }
  }
  // The store is closed before the process gives in to the signal it caught; the other way round,
  // the file would be left as after a kill. The plain exit is for a run that saw no signal.
  xfilter_kvs_close(kvs);
  termination_finish();
  _exit(0);
}

// Starts write_forever in a child, waits until it has written at least want
// records, sends sig and returns the child's wait status; *written is the
// number of records it had reported.
int run_writer_until(const std::string &file, int sig, bool orderly, int want,
                     int *written) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    write_forever(file, fds[1], orderly);
  }
  // The parent gives up its copy of the write end. While it held one, reading could not come to an
  // end after the child's death.
  close(fds[1]);
  // The pipe stays open until the child is gone: a progress line written
  // after the last one read must not end the child by SIGPIPE.
  FILE *progress = fdopen(fds[0], "r");
  *written = wait_for_progress(progress, want);
  // The child goes on writing until the signal reaches it, so *written is a lower bound on the
  // records in the store.
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  fclose(progress);
  return status;
}

// Every key<i> for i < n holds i+1.
testing::AssertionResult holds_records(XFilterKVS *kvs, int n) {
  // Stops at the first key that is missing or wrong and names it.
  for (int i = 0; i < n; i++) {
    std::string key = numbered("key", i);
    if (xfilter_kvs_fetch_int(kvs, key.c_str()) != i + 1)
      return testing::AssertionFailure() << key << " lost";
  }
  return testing::AssertionSuccess();
}

TEST_F(QdbmTest, WriterKilledMidBatchLeavesAFileThatIsRepairedWithAllRecords) {
  int written = 0;
  int status = run_writer_until(path(), SIGKILL, false, 20000, &written);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Makes sure the child got that far. If it had failed early, the checks below would pass with
  // few records or none.
  ASSERT_GE(written, 20000);

  LogCapture log;
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].level, G_LOG_LEVEL_WARNING);
  EXPECT_EQ(
      log.entries()[0].message,
      "Database file " + path() + " was left broken and has been repaired");
  EXPECT_TRUE(holds_records(kvs, written));
  // Records written after the last progress line may have survived too, so the number can be
  // higher than reported.
  EXPECT_GE(xfilter_kvs_get_record_size(kvs), written);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);

  // Once repaired, it opens plainly.
  LogCapture again;
  kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  EXPECT_TRUE(again.entries().empty());
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

TEST_F(QdbmTest, FileCutOffInsideItsLastRecordIsRepairedAndOpened) {
  // A full disk cuts a Depot file short in the middle of a record; the
  // repair keeps every whole record even though it complains of the rest.
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(xfilter_kvs_set_int(kvs, numbered("k", i).c_str(), i + 1), 0);
  ASSERT_EQ(xfilter_kvs_close(kvs), 0);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  ASSERT_EQ(truncate(path().c_str(), st.st_size - 3), 0);
  // On a copy, since the repair rewrites the file it is given.
  std::string copy = path("copy.db");
  // The size was taken before the file was cut, so 3 less is the length of the cut file, and its
  // zero bytes are copied too.
  ASSERT_TRUE(g_file_set_contents(copy.c_str(), read_file(path()).data(),
                                  st.st_size - 3, nullptr));
  ASSERT_FALSE(dprepair(copy.c_str())) << "the repair reports a problem";

  LogCapture log;
  kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{"Database file " + path() +
                                " was left broken and has been repaired"}));
  int whole = 0;
  for (int i = 0; i < 100; i++)
    if (xfilter_kvs_fetch_int(kvs, numbered("k", i).c_str()) == i + 1) whole++;
  // Three bytes off the end can damage only the last record in the file, so at least 99 of the 100
  // must be left.
  EXPECT_GE(whole, 99);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

TEST_F(QdbmTest, WriterSentSigtermClosesTheStoreAndEndsBySigterm) {
  int written = 0;
  int status = run_writer_until(path(), SIGTERM, true, 20000, &written);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  LogCapture log;
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  EXPECT_TRUE(log.entries().empty()) << "no repair was needed";
  // The close makes the record count reliable, and the keys run from 0 without a gap, so the count
  // itself says which keys to check, including those written after the last report.
  int records = xfilter_kvs_get_record_size(kvs);
  EXPECT_GE(records, written);
  EXPECT_TRUE(holds_records(kvs, records));
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

// Two children each open the store 20 times and add 1 to each of 8 keys 50 times. An update lost
// between them would leave a key below 2 * 20 * 50 = 2000, or the sum below 16000.
TEST_F(QdbmTest, TwoProcessesTakeTurnsAndLoseNoUpdate) {
  constexpr int kRounds = 20, kPerRound = 50, kKeys = 8;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < 2; c++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char byte;
      // Nothing is ever written to this pipe: the read returns 0 once every copy of the write end
      // is closed. Each child must therefore close its own copy first, or it would wait for
      // itself.
      if (read(go[0], &byte, 1) != 0) _exit(20);  // both start together
      xfilter_kvs_qdbm_register();
      for (int r = 0; r < kRounds; r++) {
        // The store is opened and closed in every round, which hands the lock back and forth; with
        // a single open, the children would simply run one after the other.
        XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
        if (kvs == nullptr) _exit(21);
        for (int i = 0; i < kPerRound; i++)
          for (int k = 0; k < kKeys; k++)
            if (xfilter_kvs_increment(kvs, numbered("k", k).c_str(), 1) != 0)
              _exit(22);
        if (xfilter_kvs_close(kvs) != 0) _exit(23);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // releases both children at once
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  for (int k = 0; k < kKeys; k++)
    EXPECT_EQ(xfilter_kvs_fetch_int(kvs, numbered("k", k).c_str()),
              2 * kRounds * kPerRound);
  EXPECT_EQ(xfilter_kvs_count_sum(kvs), 2 * kRounds * kPerRound * kKeys);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

TEST_F(QdbmTest, SecondOpenWaitsForTheFirstClose) {
  XFilterKVS *held = xfilter_kvs_open(path().c_str());
  ASSERT_NE(held, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    xfilter_kvs_qdbm_register();
    XFilterKVS *kvs = xfilter_kvs_open(path().c_str());  // blocks
    if (kvs == nullptr) _exit(1);
    int value = xfilter_kvs_fetch_int(kvs, "late");
    if (write(fds[1], &value, sizeof(value)) < 0) _exit(2);
    _exit(xfilter_kvs_close(kvs) == 0 ? 0 : 3);
  }
  close(fds[1]);
  // Gives the child time to reach the open. The result 0 of the next call means it is still
  // running, so it has not got past the lock.
  usleep(200 * 1000);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the child must still wait";
  // Written before the close, so the waiting child must see it.
  xfilter_kvs_set_int(held, "late", 42);
  EXPECT_EQ(xfilter_kvs_close(held), 0);
  int value = 0;
  // Waits until the child has opened the store and sent the value. As the parent closed its write
  // end, a child that fails ends this read instead of blocking it.
  EXPECT_EQ(read(fds[0], &value, sizeof(value)),
            static_cast<ssize_t>(sizeof(value)));
  EXPECT_EQ(value, 42);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(fds[0]);
}

// A child that opens file with access and holds it until told to go (a byte
// on the pipe, or the pipe's end). Returns its pid once the store is open,
// -1 if it could not open it; *release is the pipe's write end.
pid_t hold_in_child(const std::string &file, int access, int *release) {
  // One pipe tells the parent that the open is done, so no sleep is needed before the lock is
  // tested. The other tells the child when to close.
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(go[1]);
    xfilter_kvs_qdbm_register();
    int error = 0;
    XFilterKVS *kvs = xfilter_kvs_open_bounded(file.c_str(), access, 5, &error);
    char ok = kvs != nullptr ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char byte;
    if (read(go[0], &byte, 1) < 0) _exit(3);
    _exit(kvs != nullptr && xfilter_kvs_close(kvs) == 0 ? 0 : 1);
  }
  close(ready[1]);
  close(go[0]);
  char ok = '0';
  // A child that could not open, or died before it reported, is let go and collected here. The
  // caller may use *release only if the pid is positive.
  if (read(ready[0], &ok, 1) != 1 || ok != '1') {
    close(go[1]);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  close(ready[0]);
  *release = go[1];
  return pid;
}

// Closing the pipe is the child's cue to close its store. The result is 0 only if that close
// succeeded, and -1 if a signal ended the child.
int end_child(pid_t pid, int release) {
  close(release);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens with a bound and returns the error, closing a store that opened;
// *seconds is how long it took.
int try_open(const std::string &file, int access, double timeout,
             double *seconds = nullptr) {
  // Only the open is timed, on the monotonic clock, so a change of the system time cannot distort
  // the wait.
  gint64 start = g_get_monotonic_time();
  int error = -1;
  XFilterKVS *kvs =
      xfilter_kvs_open_bounded(file.c_str(), access, timeout, &error);
  if (seconds != nullptr)
    *seconds = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
  if (kvs != nullptr) {
    EXPECT_EQ(error, XFILTER_KVS_OPEN_OK);
    EXPECT_EQ(xfilter_kvs_close(kvs), 0);
  }
  return error;
}

TEST_F(QdbmTest, AReaderNeverCreatesNorWritesAFile) {
  EXPECT_EQ(try_open(path(), XFILTER_KVS_READ, 0), XFILTER_KVS_OPEN_MISSING);
  EXPECT_FALSE(g_file_test(path().c_str(), G_FILE_TEST_EXISTS));

  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(xfilter_kvs_set_int(kvs, "word", 3), 0);
  ASSERT_EQ(xfilter_kvs_close(kvs), 0);
  std::string before = read_file(path());

  int error = -1;
  kvs = xfilter_kvs_open_bounded(path().c_str(), XFILTER_KVS_READ, 0, &error);
  ASSERT_NE(kvs, nullptr);
  EXPECT_EQ(xfilter_kvs_fetch_int(kvs, "word"), 3);
  // The value is not 3, so this would be a real change; the store refuses it. The sync after it
  // succeeds and still leaves the file's bytes alone.
  EXPECT_EQ(xfilter_kvs_set_int(kvs, "word", 4), -1);
  EXPECT_EQ(xfilter_kvs_sync(kvs), 0);
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(QdbmTest, ReadersShareTheLockAndEveryWaitEndsAtItsBound) {
  // Creates the file first, since a reader would not.
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(xfilter_kvs_close(kvs), 0);

  int release = -1;
  pid_t reader = hold_in_child(path(), XFILTER_KVS_READ, &release);
  ASSERT_GT(reader, 0);
  double seconds = 0;
  // A timeout of 0 gives no time to wait, so success means that two readers hold the lock
  // together.
  EXPECT_EQ(try_open(path(), XFILTER_KVS_READ, 0), XFILTER_KVS_OPEN_OK);
  EXPECT_EQ(try_open(path(), XFILTER_KVS_WRITE, 0.3, &seconds),
            XFILTER_KVS_OPEN_BUSY);
  // The open must use up its 0.3 seconds before it gives up. The generous upper limit still
  // catches a wait that ignores its bound but allows for a slow machine.
  EXPECT_GE(seconds, 0.3);
  EXPECT_LT(seconds, 3.0);
  EXPECT_EQ(end_child(reader, release), 0);

  pid_t writer = hold_in_child(path(), XFILTER_KVS_WRITE, &release);
  ASSERT_GT(writer, 0);
  EXPECT_EQ(try_open(path(), XFILTER_KVS_READ, 0.3, &seconds),
            XFILTER_KVS_OPEN_BUSY);
  EXPECT_GE(seconds, 0.3);
  EXPECT_EQ(try_open(path(), XFILTER_KVS_WRITE, 0), XFILTER_KVS_OPEN_BUSY);
  EXPECT_EQ(end_child(writer, release), 0);
  EXPECT_EQ(try_open(path(), XFILTER_KVS_READ, 0), XFILTER_KVS_OPEN_OK);
}

TEST_F(QdbmTest, AWaitingOpenEndsOnATerminationSignal) {
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(xfilter_kvs_close(kvs), 0);
  int release = -1;
  pid_t writer = hold_in_child(path(), XFILTER_KVS_WRITE, &release);
  ASSERT_GT(writer, 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Without the handlers SIGTERM would end the child at once, and the check for a normal exit
    // would fail.
    termination_signals_install();
    int error = 0;
    // The bound of 60 seconds is far longer than the test takes, so an open that returns early was
    // ended by the signal and not by its timeout.
    xfilter_kvs_open_bounded(path().c_str(), XFILTER_KVS_READ, 60, &error);
    _exit(error == XFILTER_KVS_OPEN_INTERRUPTED ? 0 : 1);
  }
  usleep(200 * 1000);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(end_child(writer, release), 0);
}

TEST_F(QdbmTest, AStoreOpenedByRepairingItIsLockedAgainstOtherWriters) {
  int written = 0;
  int status = run_writer_until(path(), SIGKILL, false, 2000, &written);
  ASSERT_TRUE(WIFSIGNALED(status));
  LogCapture log;
  XFilterKVS *kvs = xfilter_kvs_open(path().c_str());
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(log.entries().size(), 1u);  // it was repaired
  pid_t pid = fork();
  if (pid == 0) {
    // Asks for the lock without waiting, so a held lock shows as an error at once. It is tried
    // from another process because a file lock of this kind does not stop the process that owns
    // it.
    DEPOT *other = dpopen(path().c_str(), DP_OWRITER | DP_OLCKNB, 0);
    _exit(other == nullptr && dpecode == DP_ELOCK ? 0 : 1);
  }
  int child = -1;
  waitpid(pid, &child, 0);
  EXPECT_TRUE(WIFEXITED(child) && WEXITSTATUS(child) == 0)
      << "a second writer could open the repaired store";
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
}

TEST_F(QdbmTest, ABrokenFileIsReportedToAReaderAndLeftAlone) {
  int written = 0;
  int status = run_writer_until(path(), SIGKILL, false, 2000, &written);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string before = read_file(path());
  // A reader may not repair, so it gets an error of its own for a broken file. The bytes are
  // compared because even a failed open could have changed them.
  EXPECT_EQ(try_open(path(), XFILTER_KVS_READ, 0), XFILTER_KVS_OPEN_BROKEN);
  EXPECT_EQ(read_file(path()), before);

  // A writer repairs it, as the designed open does.
  LogCapture log;
  EXPECT_EQ(try_open(path(), XFILTER_KVS_WRITE, 1), XFILTER_KVS_OPEN_OK);
  EXPECT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(try_open(path(), XFILTER_KVS_READ, 0), XFILTER_KVS_OPEN_OK);
}

TEST_F(QdbmTest, AWriterKilledAfterASyncLeavesAFileThatOpensWithItsRecords) {
  pid_t pid = fork();
  if (pid == 0) {
    xfilter_kvs_qdbm_register();
    int error = 0;
    XFilterKVS *kvs =
        xfilter_kvs_open_bounded(path().c_str(), XFILTER_KVS_WRITE, 1, &error);
    if (kvs == nullptr) _exit(1);
    for (int i = 0; i < 3000; i++)
      if (xfilter_kvs_set_int(kvs, numbered("key", i).c_str(), i + 1) != 0)
        _exit(2);
    if (xfilter_kvs_sync(kvs) != 0) _exit(3);
    // Dies with the store still open, so whatever the file holds now is owed to the sync and not
    // to a close.
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  LogCapture log;
  int error = -1;
  // Opened as a reader on purpose: a writer would repair a broken file and hide the fault, while a
  // reader is refused. Success shows that the sync alone left the file whole.
  XFilterKVS *kvs =
      xfilter_kvs_open_bounded(path().c_str(), XFILTER_KVS_READ, 0, &error);
  ASSERT_NE(kvs, nullptr) << "error " << error;
  EXPECT_TRUE(holds_records(kvs, 3000));
  EXPECT_EQ(xfilter_kvs_close(kvs), 0);
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
