/*
 * Builds small stores in a temporary directory, runs the operations of store/care.h on them and
 * compares codes, report text, database contents and the bytes of status.dat with expected values.
 * Most tests start from make_store(), whose counters agree with its databases, then run an
 * operation, sometimes after damaging a file, and read the outcome back with read_db(),
 * dump_text() or read_file(). The files on disk are what links these steps. Operations are called
 * with a timeout of 0, so a handle opened here has to be let go before the operation that needs
 * the file.
 */
#include "store/care.h"

#include <depot.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <map>

#include "kvs/depot-testutil.h"
#include "kvs/kvs.h"
#include "store/ledger.h"
#include "store/status-file.h"
#include "util/testutil.h"

namespace {

// Expects a value of exactly 4 bytes: read_db() tests the size before it calls this.
int decode(std::string_view v) {
  int count = 0;
  xfilter_kvs_decode_int(v.data(), static_cast<int>(v.size()), &count);
  return count;
}

// The text brenvok writes for counters.
std::string status_text(const XFilterBayesLearnStatus &c) {
  // The lines alternate words and learn count for each class, while the struct lists both word
  // totals first. status_text({14, 9, 2, 3}) therefore gives junk words 14, junk learned 2, clean
  // words 9, clean learned 3.
  return "version=1\njunk_words_sum=" + std::to_string(c.junk_words) +
         "\njunk_learn_count=" + std::to_string(c.junk_learned_num) +
         "\nclean_words_sum=" + std::to_string(c.nojunk_words) +
         "\nclean_learn_count=" + std::to_string(c.nojunk_learned_num) + "\n";
}

using Tokens = std::map<std::string, int>;

// Holds one store per test. The constructor only names the files; nothing exists on disk until
// make_store() runs, which is what MissingStoreIsNoInput relies on.
class StoreCareTest : public testing::Test {
 protected:
  StoreCareTest() : files_(dir_.path()) {}

  // Writes a store holding junk and clean, with status.dat counters that
  // agree with them.
  void make_store(const Tokens &junk, const Tokens &clean, int junk_msgs = 2,
                  int clean_msgs = 3) {
    // Only the learn counts are taken from the caller. The word totals start at 0 and are replaced
    // by the sums fill() returns, so store_check() finds nothing wrong with a new store.
    XFilterBayesLearnStatus c{0, 0, junk_msgs, clean_msgs};
    c.junk_words = fill(files_.junk, junk);
    c.nojunk_words = fill(files_.clean, clean);
    std::string error;
    ASSERT_TRUE(write_status_file(files_.status, c, &error));
  }
  // A store file opened through the store layer (a small one when it is
  // created), as care opens it.
  static XFilterKVSPtr open_db(const std::string &path, int access) {
    store_use_engine();
    int error;
    XFilterKVSPtr db(xfilter_kvs_open_sized(path.c_str(), access, 0,
                                            XFILTER_KVS_FEW_RECORDS, &error));
    // EXPECT and not ASSERT, because a failing ASSERT macro returns without a value, which a
    // function with a result cannot do.
    EXPECT_NE(db, nullptr) << path << ": " << error;
    return db;
  }
  // Creates the database even when tokens is empty, and returns the sum of the counts for the word
  // total. The sum is an int, so the counts of one database must add up to at most 2147483647; the
  // largest used here is 2147483000.
  static int fill(const std::string &path, const Tokens &tokens) {
    XFilterKVSPtr db = open_db(path, XFILTER_KVS_CREATE);
    int sum = 0;
    for (const auto &[k, v] : tokens) {
      EXPECT_EQ(xfilter_kvs_put_count(db.get(), k, v), 0);
      sum += v;
    }
    return sum;
  }
  Tokens read_db(const std::string &path) {
    Tokens out;
    XFilterKVSPtr db = open_db(path, XFILTER_KVS_READ);
    xfilter_kvs_walk(db.get(), [&](std::string_view k, std::string_view v) {
      // A value of the wrong size becomes -999, which no count in these tests equals, so a damaged
      // record shows up as a difference between maps. Building the key from the whole view keeps a
      // NUL byte inside it.
      out[std::string(k)] = v.size() == 4 ? decode(v) : -999;
      return true;
    });
    return out;
  }
  // Goes through store_read() and format_dump(), so comparing two of these texts compares the
  // databases and the counters at once, whatever order or buckets the files have.
  std::string dump_text() {
    Dump dump;
    CareResult r = store_read(files_, 0, &dump);
    EXPECT_EQ(r.code, StoreError::kNone) << r.error;
    return format_dump(dump);
  }

  // Must stay declared before files_: members are initialised in the order of their declaration,
  // and files_ takes its path from dir_.
  ScopedTempDir dir_;
  StoreFiles files_;
  // The counts add up to 15. The tokens cover a tab, bytes that are not UTF-8, an upper-case
  // letter for the sort order, and "both", which is in the clean database too.
  const Tokens junk_ = {{"Subject*offer", 3},
                        {"cheap", 5},
                        {"both", 2},
                        {"tab\there", 1},
                        {"\xff\xfe", 4}};
  // The counts add up to 10. "#hash" starts with the character that also starts the first line of
  // a dump, so its escape is tested as well.
  const Tokens clean_ = {{"both", 7}, {"meeting", 2}, {"#hash", 1}};
};

TEST_F(StoreCareTest, DumpIsSortedAndCarriesBothCountsAndTheCounters) {
  make_store(junk_, clean_);
  // The order follows the raw bytes and not the escaped text: '#' is 0x23 and comes before 'S'
  // (0x53), while the backslash of its escaped form (0x5c) would come after it. Likewise 0xff
  // sorts last, though its escaped form would sort before "both". A token found in one database
  // only has 0 for the other.
  EXPECT_EQ(dump_text(),
            "# brenvok-dump 1\n"
            ".status\tversion=1\tjunk_words_sum=15\tjunk_learn_count=2\t"
            "clean_words_sum=10\tclean_learn_count=3\n"
            "\\x23hash\t0\t1\n"
            "Subject*offer\t3\t0\n"
            "both\t2\t7\n"
            "cheap\t5\t0\n"
            "meeting\t0\t2\n"
            "tab\\there\t1\t0\n"
            "\\xff\\xfe\t4\t0\n");
}

TEST_F(StoreCareTest, ReplaceIntoAnEmptyDirectoryReproducesTheStore) {
  make_store(junk_, clean_);
  std::string text = dump_text();
  Dump dump;
  DumpError error;
  ASSERT_TRUE(parse_dump(text, &dump, &error));

  ScopedTempDir other;
  // Neither "new" nor "Brenvok" exists yet, so the load has to create both levels.
  StoreFiles fresh(other.path() + "/new/Brenvok");
  CareResult r = store_load(fresh, dump, LoadMode::kIntoEmpty, 0);
  ASSERT_EQ(r.code, StoreError::kNone) << r.error;
  EXPECT_EQ(read_db(fresh.junk), junk_);
  EXPECT_EQ(read_db(fresh.clean), clean_);
  // Equal bytes mean that the learn counts 2 and 3 came across in the dump too: they cannot be
  // worked out from the token counts.
  EXPECT_EQ(read_file(fresh.status), read_file(files_.status));
  Dump again;
  ASSERT_EQ(store_read(fresh, 0, &again).code, StoreError::kNone);
  EXPECT_EQ(format_dump(again), text);
  // No rebuilt file is left beside the store.
  GDir *d = g_dir_open(fresh.dir.c_str(), 0, nullptr);
  // g_dir_read_name() leaves out "." and ".." but returns other hidden names, so a leftover
  // rebuild file would be counted. The three expected are junk.db, clean.db and status.dat.
  int entries = 0;
  while (g_dir_read_name(d) != nullptr) entries++;
  g_dir_close(d);
  EXPECT_EQ(entries, 3);

  // Into a store that holds tokens, a plain load refuses.
  r = store_load(fresh, dump, LoadMode::kIntoEmpty, 0);
  EXPECT_EQ(r.code, StoreError::kUsage);
  EXPECT_NE(r.error.find("--merge or --replace"), std::string::npos);
}

TEST_F(StoreCareTest, MergeOfItsOwnDumpDoublesEverything) {
  make_store(junk_, clean_);
  Dump dump;
  ASSERT_EQ(store_read(files_, 0, &dump).code, StoreError::kNone);
  ASSERT_EQ(store_load(files_, dump, LoadMode::kMerge, 0).code,
            StoreError::kNone);
  Tokens j2, c2;
  // Loading a store's own dump adds each count to itself: "both" goes from 2 to 4 in junk and from
  // 7 to 14 in clean, the totals from 15 and 10 to 30 and 20, the learn counts from 2 and 3 to 4
  // and 6.
  for (auto [k, v] : junk_) j2[k] = 2 * v;
  for (auto [k, v] : clean_) c2[k] = 2 * v;
  EXPECT_EQ(read_db(files_.junk), j2);
  EXPECT_EQ(read_db(files_.clean), c2);
  EXPECT_EQ(read_file(files_.status), status_text({30, 20, 4, 6}));
  EXPECT_EQ(store_check(files_, 0).code, StoreError::kNone);
}

TEST_F(StoreCareTest, MergePastTheLargestCountChangesNothing) {
  make_store({{"big", 2147483000}}, clean_);
  std::string before_junk = read_file(files_.junk);
  std::string before_status = read_file(files_.status);
  Dump dump;
  // "big" would reach 2147483000 + 1000 = 2147484000, past 2147483647. "aaa" fits and sorts before
  // it, so a load that wrote records as it went would already have changed junk.db when it met the
  // overflow.
  dump.records = {{"aaa", 1, 1}, {"big", 1000, 0}};
  CareResult r = store_load(files_, dump, LoadMode::kMerge, 0);
  EXPECT_EQ(r.code, StoreError::kData);
  EXPECT_NE(r.error.find("token \"big\""), std::string::npos) << r.error;
  EXPECT_EQ(read_file(files_.junk), before_junk);
  EXPECT_EQ(read_file(files_.status), before_status);
}

TEST_F(StoreCareTest, CompactKeepsEveryRecordAndGrowsTheBuckets) {
  Tokens many;
  // The counts run from 1 to 7 and are never 0, as a record has to be a positive count.
  for (int i = 0; i < 30000; i++) many["t" + std::to_string(i)] = i % 7 + 1;
  make_store(many, clean_);
  std::string before = dump_text();
  CareResult r = store_compact(files_, 0, 0);
  ASSERT_EQ(r.code, StoreError::kNone) << r.error;
  EXPECT_NE(r.report.find("before: junk.db: "), std::string::npos) << r.report;
  // The report tells the state before the rebuild: 30000 records in 8191 buckets are about 3.7 per
  // bucket, because the file was created as a small one and kept its buckets while it filled.
  EXPECT_NE(r.report.find("30000 records, 8191 buckets"), std::string::npos);
  EXPECT_EQ(dump_text(), before);
  XFilterKVSInfo info;
  // The temporary handle lives until the end of this full expression, so the pointer from get()
  // stays valid during the call.
  ASSERT_EQ(
      xfilter_kvs_info(open_db(files_.junk, XFILTER_KVS_READ).get(), &info), 0);
  EXPECT_GE(info.buckets, 60000);  // twice the records, a prime
  EXPECT_LT(info.buckets, 75000);
}

// Keys are bytes, a NUL among them: a token that holds one keeps all its
// bytes through a dump, a load into a new store and a prune, and is never
// taken for the token that ends at its NUL.
TEST_F(StoreCareTest, ATokenWithANulByteSurvivesDumpLoadAndPrune) {
  // The length has to be given: built from the literal alone, the string would end at the NUL and
  // be just "a", the other token this test must keep apart from it.
  const std::string nul("a\0b", 3);
  make_store({{nul, 4}, {"a", 1}, {"rare", 1}}, {{nul, 2}});
  std::string text = dump_text();
  EXPECT_NE(text.find("a\\x00b\t4\t2\n"), std::string::npos) << text;
  Dump dump;
  DumpError error;
  ASSERT_TRUE(parse_dump(text, &dump, &error)) << error.message;
  ScopedTempDir other;
  StoreFiles fresh(other.path() + "/Brenvok");
  ASSERT_EQ(store_load(fresh, dump, LoadMode::kIntoEmpty, 0).code,
            StoreError::kNone);
  EXPECT_EQ(read_db(fresh.junk), (Tokens{{nul, 4}, {"a", 1}, {"rare", 1}}));
  EXPECT_EQ(read_db(fresh.clean), (Tokens{{nul, 2}}));

  PruneOptions options;
  options.max_count = 1;  // "a" and "rare" go, the token with the NUL stays
  ASSERT_EQ(store_prune(fresh, options, 0).code, StoreError::kNone);
  EXPECT_EQ(read_db(fresh.junk), (Tokens{{nul, 4}}));
  EXPECT_EQ(read_db(fresh.clean), (Tokens{{nul, 2}}));
  EXPECT_EQ(store_check(fresh, 0).code, StoreError::kNone);
}

TEST_F(StoreCareTest, PruneDropsRareTokensAndLowersTheTotalsByWhatWent) {
  make_store(junk_, clean_);
  PruneOptions options;
  options.max_count = 1;  // hapaxes: "tab\there" and "#hash"
  CareResult r = store_prune(files_, options, 0);
  ASSERT_EQ(r.code, StoreError::kNone) << r.error;
  // The two databases hold 7 different tokens, 5 in junk and 3 in clean with "both" counted once.
  // "both" is judged by its sum, 2 + 7 = 9, and stays.
  EXPECT_NE(r.report.find("pruned 2 of 7 tokens (1 junk and 1 clean"),
            std::string::npos)
      << r.report;
  Tokens j = junk_, c = clean_;
  j.erase("tab\there");
  c.erase("#hash");
  EXPECT_EQ(read_db(files_.junk), j);
  EXPECT_EQ(read_db(files_.clean), c);
  // Each total falls by the one count removed from its database, 15 to 14 and 10 to 9. The learn
  // counts stay at 2 and 3, since they count messages and not words.
  EXPECT_EQ(read_file(files_.status), status_text({14, 9, 2, 3}));
  EXPECT_EQ(store_check(files_, 0).code, StoreError::kNone);

  // Starting from fresh options turns the count limit off again (-1), so only length decides here.
  // Both limits keep a token of exactly that length: "cheap" has 5 bytes and stays.
  options = PruneOptions{};
  options.max_length = 5;  // drops "Subject*offer" and "meeting"
  options.min_length = 3;  // drops the two-byte token
  ASSERT_EQ(store_prune(files_, options, 0).code, StoreError::kNone);
  EXPECT_EQ(read_db(files_.junk), (Tokens{{"both", 2}, {"cheap", 5}}));
  EXPECT_EQ(read_db(files_.clean), (Tokens{{"both", 7}}));
  EXPECT_EQ(store_check(files_, 0).code, StoreError::kNone);
}

TEST_F(StoreCareTest, CheckFindsEachPlantedFault) {
  make_store(junk_, clean_);
  CareResult ok = store_check(files_, 0);
  EXPECT_EQ(ok.code, StoreError::kNone) << ok.report;
  EXPECT_NE(ok.report.find("agree"), std::string::npos);

  {  // a value of the wrong size
    // The inner block closes the handle before store_check() opens the same file.
    XFilterKVSPtr db = open_db(files_.clean, XFILTER_KVS_UPDATE);
    EXPECT_EQ(xfilter_kvs_put(db.get(), "meeting", "12345"), 0);
  }
  CareResult r = store_check(files_, 0);
  EXPECT_EQ(r.code, StoreError::kData);
  EXPECT_NE(r.report.find("clean.db: record \"meeting\" holds 5 bytes, not a "
                          "4-byte count\n"),
            std::string::npos)
      << r.report;
  // ...and the clean total no longer matches either.
  EXPECT_NE(r.report.find(
                "clean_words_sum is 10, the counts in clean.db add up to 8"),
            std::string::npos)
      << r.report;

  // Removes the "meeting" record and sets clean_words_sum to 8. The rest of the test builds on
  // this, which is why the status text expected below has 8 and not 10.
  ASSERT_EQ(store_repair(files_, true, 0).code, StoreError::kNone);
  EXPECT_EQ(store_check(files_, 0).code, StoreError::kNone);

  // a total changed in status.dat
  XFilterBayesLearnStatus c;
  std::string error;
  ASSERT_TRUE(read_status_file(files_.status, &c).ok());
  c.junk_words += 1;
  ASSERT_TRUE(write_status_file(files_.status, c, &error));
  r = store_check(files_, 0);
  EXPECT_EQ(r.code, StoreError::kData);
  EXPECT_NE(
      r.report.find("junk_words_sum is 16, the counts in junk.db add up to 15"),
      std::string::npos)
      << r.report;
  r = store_repair(files_, true, 0);
  EXPECT_EQ(r.code, StoreError::kNone);
  EXPECT_NE(r.report.find("junk_words_sum 16 -> 15"), std::string::npos);
  EXPECT_EQ(read_file(files_.status), status_text({15, 8, 2, 3}));

  // a file cut short
  std::string junk = read_file(files_.junk);
  // A shortened file gives kBroken, whereas overwritten records in a file of full length give kIo
  // in the next test: the two kinds of damage are told apart by code and message.
  ASSERT_EQ(truncate(files_.junk.c_str(), junk.size() - 10), 0);
  r = store_check(files_, 0);
  EXPECT_EQ(r.code, StoreError::kBroken);
  EXPECT_NE(r.error.find("junk.db: broken database file"), std::string::npos)
      << r.error;
}

// Repair uses check's test of a file, a walk of every record, and is done
// only when check finds nothing more: what it leaves is told, with check's
// exit status, and --fix-status mends the rest.
TEST_F(StoreCareTest, RepairMendsWhatCheckFindsBrokenOrSaysWhatIsLeft) {
  Tokens many = junk_;
  // Adds 300 times 2 to the 15 of junk_, which makes the 615 in the report below. The many records
  // also let some survive the damage while others are lost, as the size checks at the end need.
  for (int i = 0; i < 300; i++) many["word" + std::to_string(i)] = 2;
  make_store(many, clean_);
  overwrite_middle_of_records(files_.junk);
  CareResult r = store_check(files_, 0);
  ASSERT_EQ(r.code, StoreError::kIo) << r.report << r.error;
  EXPECT_NE(r.error.find("junk.db: cannot be read to its end"),
            std::string::npos)
      << r.error;

  // Without fix_status only the file is mended. status.dat still says 615, which includes the lost
  // records, so the check that follows the repair ends in kData.
  r = store_repair(files_, false, 0);
  EXPECT_EQ(r.code, StoreError::kData) << r.error;
  EXPECT_NE(r.report.find("junk.db: repaired; the broken file is kept as "
                          "junk.db.broken\nclean.db: not broken\n"),
            std::string::npos)
      << r.report;
  // The records lost with the garbage are missing from the junk total.
  EXPECT_NE(r.report.find("status.dat: junk_words_sum is 615, the counts in "
                          "junk.db add up to "),
            std::string::npos)
      << r.report;
  EXPECT_NE(r.report.find("fault(s) found; \"brenvok-mail repair "
                          "--fix-status\" mends them\n"),
            std::string::npos)
      << r.report;
  EXPECT_EQ(store_check(files_, 0).code, StoreError::kData);

  // The file was mended by the first run, so it is now reported as not broken and only the total
  // is left to set.
  r = store_repair(files_, true, 0);
  EXPECT_EQ(r.code, StoreError::kNone) << r.report << r.error;
  EXPECT_NE(r.report.find("junk.db: not broken\n"), std::string::npos);
  EXPECT_EQ(store_check(files_, 0).code, StoreError::kNone);
  Tokens left = read_db(files_.junk);
  EXPECT_GT(left.size(), 0u);
  EXPECT_LT(left.size(), many.size());
  // Looking up an unknown token in many yields 0 (and inserts it, hence the size comparison before
  // the loop), so a token made up from garbage would fail here, as would a changed count.
  for (const auto &[token, count] : left) EXPECT_EQ(many[token], count);
}

// --fix-status also drops ledger entries that are not entries, which check
// counts among the faults it mends.
TEST_F(StoreCareTest, FixStatusDropsLedgerEntriesThatAreNotEntries) {
  make_store(junk_, clean_);
  {
    XFilterKVSPtr ledger = open_db(files_.ledger, XFILTER_KVS_CREATE);
    // The key has 9 bytes, where the ledger keys written in the next test have 64.
    EXPECT_EQ(xfilter_kvs_put(ledger.get(), "short key", "j20261221"), 0);
  }
  CareResult r = store_check(files_, 0);
  ASSERT_EQ(r.code, StoreError::kData);
  EXPECT_NE(r.report.find("seen.db: entry \"short key\" is not a ledger "
                          "entry\n"),
            std::string::npos)
      << r.report;
  r = store_repair(files_, false, 0);
  EXPECT_EQ(r.code, StoreError::kData);
  r = store_repair(files_, true, 0);
  EXPECT_EQ(r.code, StoreError::kNone) << r.report << r.error;
  EXPECT_NE(r.report.find(
                "seen.db: removed 1 record(s) that were not ledger entries\n"),
            std::string::npos)
      << r.report;
  EXPECT_EQ(store_check(files_, 0).code, StoreError::kNone);
}

// A status.dat that is no status file is a fault check finds; every
// operation that would write it anew refuses it, changing nothing, and
// --fix-status makes it anew: the word totals from the databases, the
// learn counts from the ledger (none without one).
TEST_F(StoreCareTest, FixStatusRebuildsAStatusFileThatIsNoStatusFile) {
  make_store(junk_, clean_);
  const std::string text = "my notes, not counters\n";
  ASSERT_TRUE(
      g_file_set_contents(files_.status.c_str(), text.c_str(), -1, nullptr));
  CareResult r = store_check(files_, 0);
  EXPECT_EQ(r.code, StoreError::kData);
  // rfind() with position 0 can match only at the start, so the report has to begin with this
  // line.
  EXPECT_EQ(r.report.rfind("status.dat: not a status file: no counter line "
                           "such as junk_words_sum=N\n",
                           0),
            0u)
      << r.report;

  std::string junk = read_file(files_.junk), clean = read_file(files_.clean);
  PruneOptions prune;
  prune.max_count = 1;
  Dump dump;
  dump.records = {{"new", 1, 1}};
  // The three operations run while this array is initialised, before the loop looks at any result.
  // The comparisons after the loop therefore cover all three together.
  const struct {
    const char *what;
    CareResult result;
  } writers[] = {
      {"compact", store_compact(files_, 0, 0)},
      {"prune", store_prune(files_, prune, 0)},
      {"load", store_load(files_, dump, LoadMode::kMerge, 0)},
  };
  for (const auto &w : writers) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(w.result.code, StoreError::kIo);
    EXPECT_EQ(w.result.error, files_.status +
                                  " cannot be read: not a status file: no "
                                  "counter line such as junk_words_sum=N\n");
  }
  EXPECT_EQ(read_file(files_.status), text);
  EXPECT_EQ(read_file(files_.junk), junk);
  EXPECT_EQ(read_file(files_.clean), clean);
  EXPECT_EQ(store_repair(files_, false, 0).code, StoreError::kData);
  EXPECT_EQ(read_file(files_.status), text);

  r = store_repair(files_, true, 0);
  ASSERT_EQ(r.code, StoreError::kNone) << r.report << r.error;
  EXPECT_NE(r.report.find("status.dat: rebuilt, as it could not be read (not "
                          "a status file: no counter line such as "
                          "junk_words_sum=N): junk_words_sum 15 and "
                          "clean_words_sum 10 from the databases, "
                          "junk_learn_count 0 and clean_learn_count 0 (there "
                          "is no seen.db: the messages learned are not "
                          "known)\n"),
            std::string::npos)
      << r.report;
  // The learn counts 2 and 3 that make_store() wrote are gone with the old text, and nothing else
  // in this store records them.
  EXPECT_EQ(read_file(files_.status), status_text({15, 10, 0, 0}));
  EXPECT_EQ(store_check(files_, 0).code, StoreError::kNone);

  // With a ledger, the messages it holds in each class.
  {
    XFilterKVSPtr ledger = open_db(files_.ledger, XFILTER_KVS_CREATE);
    // Five different keys of 64 characters: i = 0 and 1 are entered as junk, 2 to 4 as clean,
    // which gives the learn counts 2 and 3.
    for (int i = 0; i < 5; i++)
      EXPECT_EQ(xfilter_kvs_put(ledger.get(),
                                std::string(63, 'a') + std::to_string(i),
                                ledger_encode({i < 2, "20261221"})),
                0);
  }
  // The length 4 is passed because the data holds a NUL; with -1 GLib would write only the two
  // bytes before it.
  ASSERT_TRUE(
      g_file_set_contents(files_.status.c_str(), "\x01\x02\0\x03", 4, nullptr));
  r = store_repair(files_, true, 0);
  ASSERT_EQ(r.code, StoreError::kNone) << r.report << r.error;
  EXPECT_NE(r.report.find("(not a status file: it holds binary data): "
                          "junk_words_sum 15 and clean_words_sum 10 from the "
                          "databases, junk_learn_count 2 and "
                          "clean_learn_count 3 from the messages seen.db "
                          "holds\n"),
            std::string::npos)
      << r.report;
  EXPECT_EQ(read_file(files_.status), status_text({15, 10, 2, 3}));

  // A directory in its place cannot be replaced: repair says so.
  ASSERT_EQ(g_unlink(files_.status.c_str()), 0);
  ASSERT_EQ(g_mkdir(files_.status.c_str(), 0700), 0);
  // A file inside makes the directory one that cannot simply be removed to make room for the new
  // status.dat.
  ASSERT_TRUE(
      g_file_set_contents((files_.status + "/x").c_str(), "", 0, nullptr));
  r = store_repair(files_, true, 0);
  EXPECT_EQ(r.code, StoreError::kIo);
  EXPECT_EQ(r.error, files_.status +
                         ": rename: Is a directory; status.dat was not "
                         "rebuilt\n");
  EXPECT_TRUE(g_file_test(files_.status.c_str(), G_FILE_TEST_IS_DIR));
}

TEST_F(StoreCareTest, ARebuildRemovesWhatAKilledOneLeftBehind) {
  make_store(junk_, clean_);
  // The two names share the start ".junk.db.n" but only the first goes on with "ew-" and a suffix,
  // so the cleanup must match more than the database name or it would delete a file of the user's.
  std::string left = dir_.file(".junk.db.new-Ab12Cd");
  std::string other = dir_.file(".junk.db.notes");
  ASSERT_TRUE(g_file_set_contents(left.c_str(), "[depot]", -1, nullptr));
  ASSERT_TRUE(g_file_set_contents(other.c_str(), "mine", -1, nullptr));
  ASSERT_EQ(store_compact(files_, 0, 0).code, StoreError::kNone);
  EXPECT_FALSE(g_file_test(left.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(read_file(other), "mine");
}

// make_store() is not called: the directory exists but is empty. Each operation has to report that
// and not create a store.
TEST_F(StoreCareTest, MissingStoreIsNoInput) {
  Dump dump;
  EXPECT_EQ(store_read(files_, 0, &dump).code, StoreError::kMissing);
  EXPECT_EQ(store_check(files_, 0).code, StoreError::kMissing);
  EXPECT_EQ(store_compact(files_, 0, 0).code, StoreError::kMissing);
}

}  // namespace
