#include "kvs/journal.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "kvs/kvs-qdbm.h"
#include "kvs/kvs.h"
#include "util/testutil.h"

namespace {

class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(xfilter_kvs_qdbm_register(), 0);
    // A store to begin from: two counts and a status file.
    XFilterKVSPtr junk = open("junk.db");
    ASSERT_EQ(xfilter_kvs_put_int(junk.get(), "kept", 3), 0);
    ASSERT_EQ(xfilter_kvs_put_int(junk.get(), "gone", 5), 0);
    write("status.dat", "before\n");
  }
  void TearDown() override { xfilter_kvs_journal_abandon(); }

  XFilterKVSPtr open(const char *name) {
    int error = 0;
    return XFilterKVSPtr(xfilter_kvs_open_bounded(
        dir_.file(name).c_str(), XFILTER_KVS_WRITE, 0, &error));
  }
  void write(const char *name, const std::string &bytes) {
    ASSERT_TRUE(g_file_set_contents(dir_.file(name).c_str(), bytes.data(),
                                    static_cast<gssize>(bytes.size()),
                                    nullptr));
  }
  std::map<std::string, int> counts(const char *name) {
    std::map<std::string, int> out;
    XFilterKVSPtr kvs = open(name);
    xfilter_kvs_walk(
        kvs.get(), [&](std::string_view key, std::string_view value) {
          int count = 0;
          xfilter_kvs_decode_int(value.data(), static_cast<int>(value.size()),
                                 &count);
          out[std::string(key)] = count;
          return true;
        });
    return out;
  }
  int recover(std::string *error = nullptr) {
    return xfilter_kvs_journal_recover(dir_.path().c_str(), nullptr, nullptr, 0,
                                       0, error);
  }
  // A transaction that changes every record kind and status.dat, then is
  // cut off (as a kill would, without commit).
  void cut_off_transaction() {
    XFilterKVSPtr junk = open("junk.db");
    XFilterKVSPtr seen = open("seen.db");
    xfilter_kvs_journal_begin(dir_.path().c_str());
    xfilter_kvs_journal_watch(junk.get(), "junk.db");
    xfilter_kvs_journal_watch(seen.get(), "seen.db");
    xfilter_kvs_journal_note_file("status.dat");
    ASSERT_EQ(xfilter_kvs_put_int(junk.get(), "kept", 4), 0);
    ASSERT_EQ(xfilter_kvs_delete(junk.get(), "gone"), 0);
    ASSERT_EQ(xfilter_kvs_put_int(junk.get(), "new", 1), 0);
    ASSERT_EQ(xfilter_kvs_put(seen.get(), "digest", "entry"), 0);
    ASSERT_EQ(xfilter_kvs_journal_flush(), 0);
    write("status.dat", "after\n");
    xfilter_kvs_journal_abandon();
  }

  ScopedTempDir dir_;
};

TEST_F(JournalTest, RecoveryPutsBackEveryRecordAndFileAsBeforeTheBatch) {
  cut_off_transaction();
  ASSERT_TRUE(xfilter_kvs_journal_exists(dir_.path().c_str()));
  EXPECT_EQ(recover(), XFILTER_KVS_RECOVERY_DONE);
  EXPECT_EQ(counts("junk.db"),
            (std::map<std::string, int>{{"gone", 5}, {"kept", 3}}));
  EXPECT_TRUE(counts("seen.db").empty());
  EXPECT_EQ(read_file(dir_.file("status.dat")), "before\n");
  EXPECT_FALSE(xfilter_kvs_journal_exists(dir_.path().c_str()));
  // Nothing more to do the second time.
  EXPECT_EQ(recover(), XFILTER_KVS_RECOVERY_NONE);
}

TEST_F(JournalTest, CommitRemovesTheJournalAndKeepsTheChanges) {
  XFilterKVSPtr junk = open("junk.db");
  xfilter_kvs_journal_begin(dir_.path().c_str());
  xfilter_kvs_journal_watch(junk.get(), "junk.db");
  ASSERT_EQ(xfilter_kvs_put_int(junk.get(), "kept", 9), 0);
  EXPECT_TRUE(xfilter_kvs_journal_exists(dir_.path().c_str()));
  EXPECT_EQ(xfilter_kvs_journal_commit(), 0);
  EXPECT_FALSE(xfilter_kvs_journal_exists(dir_.path().c_str()));
  junk.reset();
  EXPECT_EQ(counts("junk.db").at("kept"), 9);
}

TEST_F(JournalTest, ACutOffLastPartCoversNoChangeAndIsSkipped) {
  cut_off_transaction();
  std::string whole = read_file(dir_.file("journal"));
  // A second part, cut off while it was written: its changes were never
  // made, so recovery must not apply what it says.
  std::string torn = whole + "P\x40\x00\x00\x00R";
  write("journal", torn);
  EXPECT_EQ(recover(), XFILTER_KVS_RECOVERY_DONE);
  EXPECT_EQ(counts("junk.db").at("kept"), 3);
  // A journal cut off inside its first line covers nothing either.
  write("journal", "brenvok jou");
  EXPECT_EQ(recover(), XFILTER_KVS_RECOVERY_DONE);
  EXPECT_FALSE(xfilter_kvs_journal_exists(dir_.path().c_str()));
}

TEST_F(JournalTest, AJournalNotOursOrNamingOtherFilesChangesNothing) {
  struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"not a journal", "hello world, this is no journal\n"},
      // A move whose source lies outside the data directory.
      {"a move from elsewhere", ""},
  };
  std::string payload = std::string("M\x00\x01", 3) +
                        std::string("\x0c\0\0\0", 4) + "../elsewhere";
  cases[1].bytes = std::string("brenvok journal 1\nP") +
                   std::string(1, static_cast<char>(payload.size())) +
                   std::string(3, '\0') + payload;
  // The part's hash: FNV-1a of the payload, little-endian.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : payload) h = (h ^ c) * 1099511628211ull;
  for (int i = 0; i < 8; i++)
    cases[1].bytes.push_back(static_cast<char>(h >> (8 * i)));
  write("elsewhere", "x");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write("journal", c.bytes);
    std::string error;
    EXPECT_EQ(recover(&error), XFILTER_KVS_RECOVERY_FAILED);
    EXPECT_NE(error, "");
    EXPECT_TRUE(xfilter_kvs_journal_exists(dir_.path().c_str()));
    EXPECT_EQ(read_file(dir_.file("status.dat")), "before\n");
    EXPECT_EQ(counts("junk.db").at("kept"), 3);
  }
}

TEST_F(JournalTest, AReplacementCutOffIsFinishedByTheNextOpener) {
  write(".junk.db.new-abc", "");
  {
    int error = 0;
    XFilterKVSPtr fresh(xfilter_kvs_open_bounded(
        dir_.file(".junk.db.new-abc").c_str(), XFILTER_KVS_WRITE, 0, &error));
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(xfilter_kvs_put_int(fresh.get(), "fresh", 1), 0);
  }
  XFilterKVSMove moves[] = {{".junk.db.new-abc", "junk.db"}};
  std::string status = "replaced\n";
  std::string error;
  ASSERT_TRUE(xfilter_kvs_journal_replace(dir_.path().c_str(), moves, 1,
                                          &status, &error))
      << error;
  // Killed here: nothing renamed yet.
  EXPECT_EQ(recover(&error), XFILTER_KVS_RECOVERY_REPLACED) << error;
  EXPECT_EQ(counts("junk.db"), (std::map<std::string, int>{{"fresh", 1}}));
  EXPECT_EQ(read_file(dir_.file("status.dat")), "replaced\n");
  EXPECT_FALSE(xfilter_kvs_journal_exists(dir_.path().c_str()));
  EXPECT_FALSE(
      g_file_test(dir_.file(".junk.db.new-abc").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenStopsTheChange) {
  XFilterKVSPtr junk = open("junk.db");
  // A journal left by another run is not this transaction's to add to.
  write("journal", "");
  xfilter_kvs_journal_begin(dir_.path().c_str());
  xfilter_kvs_journal_watch(junk.get(), "junk.db");
  EXPECT_EQ(xfilter_kvs_put_int(junk.get(), "kept", 9), -1);
  EXPECT_NE(xfilter_kvs_journal_error(), nullptr);
  xfilter_kvs_journal_abandon();
  junk.reset();
  EXPECT_EQ(counts("junk.db").at("kept"), 3);
}

// The little-endian bytes of v, n of them.
std::string le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

TEST_F(JournalTest, BytesAndCellsChangedInPlaceArePutBackByteForByte) {
  // A file changed in place: a header of 6 bytes, then cells of 3.
  std::string before = "HEADER";
  for (int i = 0; i < 40; i++) before += le(0x616263u + 0x010101u * i, 3);
  write("logistic.model", before);
  xfilter_kvs_journal_begin(dir_.path().c_str());
  // Cells 0, 7 and 39 (the last), out of order, and the header.
  std::string cells;
  for (uint32_t i : {7u, 0u, 39u})
    cells += le(i, 4) + before.substr(6 + 3 * i, 3);
  xfilter_kvs_journal_note_cells("logistic.model", 6, 3, cells);
  xfilter_kvs_journal_note_bytes("logistic.model", 0, before.substr(0, 6));
  // An empty set of cells notes nothing.
  xfilter_kvs_journal_note_cells("logistic.model", 6, 3, "");
  ASSERT_EQ(xfilter_kvs_journal_flush(), 0);
  // The part: its mark, length and hash around two entries, each of 7
  // bytes (kind, file, had, length) and its value: the cells' base and size
  // with 4 bytes an index beside each cell, the header's offset and bytes.
  EXPECT_EQ(read_file(dir_.file("journal")).size(),
            std::string("brenvok journal 1\n").size() + 1 + 4 +
                (7 + 12 + 3 * (4 + 3)) + (7 + 8 + 6) + 8);
  std::string after = before;
  after.replace(0, 6, "header");
  for (uint32_t i : {7u, 0u, 39u}) after.replace(6 + 3 * i, 3, "xyz");
  write("logistic.model", after);
  xfilter_kvs_journal_abandon();
  std::string error;
  EXPECT_EQ(recover(&error), XFILTER_KVS_RECOVERY_DONE) << error;
  EXPECT_EQ(read_file(dir_.file("logistic.model")), before);
  EXPECT_FALSE(xfilter_kvs_journal_exists(dir_.path().c_str()));
}

TEST_F(JournalTest, ACellEntryThatDoesNotAddUpIsRefused) {
  write("logistic.model", "abcdefgh");
  struct {
    const char *what;
    std::string value;  // base, cell size, cells
  } cases[] = {
      {"a cell size of 0", le(0, 8) + le(0, 4) + le(1, 4)},
      {"a cell cut short", le(0, 8) + le(2, 4) + le(1, 4) + "x"},
      {"no cell size", le(0, 8) + "\x02"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // logistic.model is the journal's file 4.
    std::string payload =
        std::string("C\x04\x01", 3) + le(c.value.size(), 4) + c.value;
    uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : payload) h = (h ^ ch) * 1099511628211ull;
    write("journal",
          "brenvok journal 1\nP" + le(payload.size(), 4) + payload + le(h, 8));
    std::string error;
    EXPECT_EQ(recover(&error), XFILTER_KVS_RECOVERY_FAILED);
    EXPECT_NE(error.find("the journal is damaged"), std::string::npos) << error;
    EXPECT_TRUE(xfilter_kvs_journal_exists(dir_.path().c_str()));
    EXPECT_EQ(read_file(dir_.file("logistic.model")), "abcdefgh");
  }
}

}  // namespace
