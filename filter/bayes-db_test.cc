/*
 * Drives the token databases and status.dat through their public calls and checks what is left on
 * disk, in memory, on standard error and in the log. The state behind those calls belongs to the
 * process, so the fixture empties it around a test and gives the test a directory of its own. A
 * typical test plants files there, opens the databases, changes counters through the setter or
 * directly in bayes_state(), and then compares files byte for byte. Failures are provoked mostly
 * by putting a directory or a plain file where the other kind is needed. Tests that read counters
 * back wipe the memory in between, since closing alone keeps them.
 */
#include "filter/bayes-db.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "filter/bayes-private.h"
#include "filter/filter.h"
#include "kvs/kvs-qdbm.h"
#include "util/testutil.h"

namespace {

// Fixture that pairs the process-wide state with a temporary directory for one test. Both ends
// reset the state, so counters, paths or open databases left by one test cannot reach the next.
class BayesDbTest : public testing::Test {
 protected:
  void SetUp() override {
    // The store type has to be registered before anything opens a database, and the tests
    // themselves do not do it.
    xfilter_kvs_qdbm_register();
    xfilter_bayes_db_reset();
  }
  void TearDown() override {
    // Closing comes first because it also commits what was learned; the reset after it clears the
    // counters, which closing leaves as they are.
    xfilter_bayes_db_done();
    xfilter_bayes_db_reset();
  }

  std::string dir() const { return tmp_.path(); }
  std::string file(const char *name) const { return tmp_.file(name); }

  // Starts from -1 in the four fields, so a getter that returned 0 without filling the record
  // would show up as -1 and not pass for a zero counter.
  XFilterBayesLearnStatus counters() {
    XFilterBayesLearnStatus s{-1, -1, -1, -1};
    EXPECT_EQ(xfilter_bayes_get_learn_status(&s), 0);
    return s;
  }

  ScopedTempDir tmp_;
};

TEST_F(BayesDbTest, FirstRunCreatesBothDatabasesAndAnEmptyStatusFile) {
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  EXPECT_NE(bayes_state().junk_kvs, nullptr);
  EXPECT_NE(bayes_state().clean_kvs, nullptr);
  EXPECT_TRUE(xfilter_bayes_db_is_open());
  // Seven bytes are enough to tell a depot file: the length of "[depot]".
  EXPECT_EQ(read_file(file("junk.db")).substr(0, 7), "[depot]");
  EXPECT_EQ(read_file(file("clean.db")).substr(0, 7), "[depot]");
  EXPECT_TRUE(g_file_test(file("status.dat").c_str(), G_FILE_TEST_IS_REGULAR));
  // Opening creates the file with no content. The version and counter lines appear only once a
  // status is written, and an empty file reads as four zeros.
  EXPECT_EQ(read_file(file("status.dat")), "");
  XFilterBayesLearnStatus s = counters();
  EXPECT_EQ(s.junk_words, 0);
  EXPECT_EQ(s.nojunk_words, 0);
  EXPECT_EQ(s.junk_learned_num, 0);
  EXPECT_EQ(s.nojunk_learned_num, 0);
  // After the close the handles and the status path must be gone too, not just the return value
  // right.
  EXPECT_EQ(xfilter_bayes_db_done(), 0);
  EXPECT_EQ(bayes_state().junk_kvs, nullptr);
  EXPECT_FALSE(xfilter_bayes_db_is_open());
  EXPECT_EQ(bayes_state().status_path, nullptr);
}

TEST_F(BayesDbTest, StatusFileIsReadLineByLineInAnyOrder) {
  // The numbers follow the order junk words, clean words, junk messages, clean messages, which is
  // not the order of lines in a file. "= -12abc" gives -12 because %d skips the blank and stops at
  // the first letter. "=x" holds no integer, " junk_learn_count" does not start its line with the
  // key, and keys are case-sensitive, so that row stays at zero. A number too large for an int is
  // expected as 2147483647.
  static const struct {
    const char *text;
    int junk_words, clean_words, junk_count, clean_count;
  } cases[] = {
      {"clean_learn_count=3\nsome other text\njunk_words_sum=10\n", 10, 0, 0,
       3},
      {"version=7\njunk_words_sum=1\njunk_learn_count=2\nclean_words_sum=3\n"
       "clean_learn_count=4\n",
       1, 3, 2, 4},
      {"junk_words_sum=5\njunk_words_sum=6\n", 6, 0, 0, 0},  // later wins
      {"junk_words_sum= -12abc\nclean_words_sum=+7\n", -12, 7, 0, 0},
      {"junk_words_sum=x\n junk_learn_count=1\nJUNK_WORDS_SUM=9\n", 0, 0, 0, 0},
      {"clean_learn_count=8", 0, 0, 0, 8},  // no final line feed
      {"junk_words_sum=99999999999\n", 2147483647, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Closing keeps the counters and a missing key leaves its counter alone, so each row has to
    // start from zero. Otherwise the 4 clean messages of the second row could still be there in
    // the third.
    xfilter_bayes_db_reset();
    ASSERT_TRUE(
        g_file_set_contents(file("status.dat").c_str(), c.text, -1, nullptr));
    ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
    XFilterBayesLearnStatus s = counters();
    EXPECT_EQ(s.junk_words, c.junk_words);
    EXPECT_EQ(s.nojunk_words, c.clean_words);
    EXPECT_EQ(s.junk_learned_num, c.junk_count);
    EXPECT_EQ(s.nojunk_learned_num, c.clean_count);
    xfilter_bayes_db_done();
  }
}

TEST_F(BayesDbTest, OverlongLineIsReadInPiecesOfAtMost1023Bytes) {
  // The second 1023-byte piece starts with the key.
  std::string text = std::string(1023, 'x') + "junk_learn_count=4\n";
  // A 1024-byte buffer takes 1023 bytes and the terminating NUL, so the key lands exactly at the
  // start of the second piece and counts as a line start. With 1022 filler bytes the first piece
  // would end in "j", the second would begin "unk_learn_count", and the counter would stay 0.
  ASSERT_TRUE(g_file_set_contents(file("status.dat").c_str(), text.c_str(), -1,
                                  nullptr));
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  EXPECT_EQ(counters().junk_learned_num, 4);
}

TEST_F(BayesDbTest, SecondInitOnlyOpensWhatIsNotOpen) {
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  XFilterKVS *junk = bayes_state().junk_kvs;
  XFilterBayesLearnStatus five = counters();
  five.junk_learned_num = 5;
  xfilter_bayes_set_learn_status(&five);
  // The file now says 1 while memory says 5, so the value seen after the second init tells whether
  // the file was read again.
  ASSERT_TRUE(g_file_set_contents(file("status.dat").c_str(),
                                  "junk_learn_count=1\n", -1, nullptr));
  EXPECT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  // The same pointer means the database was kept open, not closed and opened anew.
  EXPECT_EQ(bayes_state().junk_kvs, junk);
  EXPECT_EQ(counters().junk_learned_num, 5) << "status.dat is read once";
}

TEST_F(BayesDbTest, UpdateWritesExactlyTheFiveLinesAndLeavesNoTemporaryFile) {
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  // The record holds both word sums first and then both message counts, while the file puts the
  // junk pair before the clean pair. So -3, the second field here, is written as the fourth line.
  XFilterBayesLearnStatus learned{12, -3, 2, 40};
  xfilter_bayes_set_learn_status(&learned);
  xfilter_set_debug_mode(1);
  StreamCapture err(stderr);
  xfilter_update_status();
  std::string debug = err.text();
  xfilter_set_debug_mode(0);
  // The whole content is compared, so the order of the lines, the version line and the final line
  // feed are all part of the format under test.
  EXPECT_EQ(read_file(file("status.dat")),
            "version=1\njunk_words_sum=12\njunk_learn_count=2\n"
            "clean_words_sum=-3\nclean_learn_count=40\n");
  EXPECT_FALSE(g_file_test(file("status.dat.tmp").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(debug,
            "xfilter_update_status: writing status to file\n"
            "xfilter_update_status: done\n");

  // What was written is what the next run reads.
  xfilter_bayes_db_done();
  // With the memory zeroed, the numbers below can only come from the file.
  xfilter_bayes_db_reset();
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  XFilterBayesLearnStatus s = counters();
  EXPECT_EQ(s.junk_words, 12);
  EXPECT_EQ(s.junk_learned_num, 2);
  EXPECT_EQ(s.nojunk_words, -3);
  EXPECT_EQ(s.nojunk_learned_num, 40);
}

TEST_F(BayesDbTest, UnwritableTemporaryFileKeepsTheOldStatus) {
  const char *old_text = "version=1\njunk_words_sum=1\n";
  ASSERT_TRUE(
      g_file_set_contents(file("status.dat").c_str(), old_text, -1, nullptr));
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  // A directory under the temporary name makes fopen fail for root as well, which taking away
  // permissions would not do.
  ASSERT_EQ(g_mkdir(file("status.dat.tmp").c_str(), 0700), 0);
  XFilterBayesLearnStatus more = counters();
  more.junk_words = 99;
  xfilter_bayes_set_learn_status(&more);
  StreamCapture err(stderr);
  xfilter_update_status();
  // The report is the name of the failed call followed by the system's words for errno.
  EXPECT_EQ(err.text(), "fopen: Is a directory\n");
  // The old file is replaced only by the final rename, so a failure before it leaves these bytes
  // untouched.
  EXPECT_EQ(read_file(file("status.dat")), old_text);
  EXPECT_EQ(counters().junk_words, 99) << "memory keeps the new value";
}

TEST_F(BayesDbTest, WritingTheStatusTellsWhetherTheNewFileIsInPlace) {
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  // Sets the module's own counter directly; it is the one the public record calls
  // nojunk_learned_num.
  bayes_state().clean_learn_count = 3;
  EXPECT_EQ(xfilter_bayes_write_status(), 0);
  EXPECT_EQ(read_file(file("status.dat")),
            "version=1\njunk_words_sum=0\njunk_learn_count=0\n"
            "clean_words_sum=0\nclean_learn_count=3\n");
  ASSERT_EQ(g_mkdir(file("status.dat.tmp").c_str(), 0700), 0);
  bayes_state().clean_learn_count = 4;
  StreamCapture err(stderr);
  EXPECT_EQ(xfilter_bayes_write_status(), -1);
  EXPECT_EQ(err.text(), "fopen: Is a directory\n");
  // The file still says 3 although memory already holds 4: the failed write changed nothing on
  // disk.
  EXPECT_EQ(read_file(file("status.dat")),
            "version=1\njunk_words_sum=0\njunk_learn_count=0\n"
            "clean_words_sum=0\nclean_learn_count=3\n");
}

// What a killed writer left under the temporary name goes before the
// write: a file, or a link, which is removed and never followed.
TEST_F(BayesDbTest, TemporaryNameThatIsALinkIsNotFollowed) {
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  std::string target = file("elsewhere");
  ASSERT_TRUE(g_file_set_contents(target.c_str(), "precious", -1, nullptr));
  // Each row plants one kind of leftover. Following the first link would overwrite "precious";
  // following the second would make the open fail, as the directory it points into is not there.
  const struct {
    const char *what;
    void (*plant)(const std::string &tmp, const std::string &target);
  } cases[] = {
      {"a link to a file",
       [](const std::string &tmp, const std::string &target) {
         ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
       }},
      {"a dangling link",
       [](const std::string &tmp, const std::string &) {
         ASSERT_EQ(symlink("/nonexistent/brenvok", tmp.c_str()), 0);
       }},
      {"a half-written file",
       [](const std::string &tmp, const std::string &) {
         ASSERT_TRUE(g_file_set_contents(tmp.c_str(), "version=1\njunk_wo", -1,
                                         nullptr));
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // An ASSERT inside the planting function returns from that function only, so its failure must
    // be passed on here to stop the test.
    ASSERT_NO_FATAL_FAILURE(c.plant(file("status.dat.tmp"), target));
    // Raises the count each round, giving 1, 2 and 3, so a write that silently did nothing would
    // leave the previous round's number in the file.
    bayes_state().junk_learn_count++;
    StreamCapture err(stderr);
    EXPECT_EQ(xfilter_bayes_write_status(), 0);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(read_file(file("status.dat")),
              "version=1\njunk_words_sum=0\njunk_learn_count=" +
                  std::to_string(bayes_state().junk_learn_count) +
                  "\nclean_words_sum=0\nclean_learn_count=0\n");
    struct stat st;
    // lstat looks at the name itself. A check that follows links would call a dangling link absent
    // and miss one left behind.
    EXPECT_NE(lstat(file("status.dat.tmp").c_str(), &st), 0);
  }
}

TEST_F(BayesDbTest, FailedRenameLeavesTheTemporaryFileForTheNextWrite) {
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  // A non-empty directory under the status name cannot be replaced.
  g_unlink(file("status.dat").c_str());
  // The temporary file can still be written in full; only the last step, renaming it over this
  // directory, fails.
  ASSERT_EQ(g_mkdir(file("status.dat").c_str(), 0700), 0);
  ASSERT_TRUE(
      g_file_set_contents(file("status.dat/x").c_str(), "", 0, nullptr));
  StreamCapture err(stderr);
  xfilter_update_status();
  // Only the call name is compared, because the system's words after it can differ for a directory
  // that is not empty.
  EXPECT_EQ(err.text().substr(0, 8), "rename: ");
  // The new content stays under the temporary name after a failed rename. The next write clears
  // such a leftover before it starts.
  EXPECT_EQ(read_file(file("status.dat.tmp")).substr(0, 10), "version=1\n");
}

TEST_F(BayesDbTest, CleanDatabaseThatCannotOpenClosesTheJunkOneAgain) {
  // junk.db is opened before clean.db, so a directory in place of clean.db makes the opening fail
  // halfway, with one database already open.
  ASSERT_EQ(g_mkdir(file("clean.db").c_str(), 0700), 0);
  LogCapture log;
  EXPECT_EQ(xfilter_bayes_db_init(dir().c_str()), -1);
  EXPECT_EQ(bayes_state().junk_kvs, nullptr);
  EXPECT_EQ(bayes_state().clean_kvs, nullptr);
  EXPECT_FALSE(xfilter_bayes_db_is_open());
  // Comparing the whole list also proves that there was just one warning.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Cannot open database: " +
                                                      file("clean.db")}));
  EXPECT_EQ(log.entries()[0].level, G_LOG_LEVEL_WARNING);
  // Closed means unlocked: another open of junk.db does not wait.
  XFilterKVS *junk = xfilter_kvs_open(file("junk.db").c_str());
  ASSERT_NE(junk, nullptr);
  xfilter_kvs_close(junk);
}

TEST_F(BayesDbTest, JunkDatabaseThatIsNotADepotFileIsLeftAsItIs) {
  const char *text = "a text file that happens to be called junk.db\n";
  ASSERT_TRUE(g_file_set_contents(file("junk.db").c_str(), text, -1, nullptr));
  LogCapture log;
  EXPECT_EQ(xfilter_bayes_db_init(dir().c_str()), -1);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Cannot open database: " +
                                                      file("junk.db")}));
  // A file that is not a depot must be neither converted nor truncated, since it may be somebody's
  // data.
  EXPECT_EQ(read_file(file("junk.db")), text);
  // The opening stopped at junk.db, so clean.db was never created.
  EXPECT_FALSE(g_file_test(file("clean.db").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(BayesDbTest, UnreadableStatusFileFailsAndClosesBothDatabases) {
  // status.dat is read last, after both databases are open, so this failure has the most to undo:
  // two handles and the stored paths.
  ASSERT_EQ(g_mkdir(file("status.dat").c_str(), 0700), 0);
  LogCapture log;
  EXPECT_EQ(xfilter_bayes_db_init(dir().c_str()), -1);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Cannot open data file: " +
                                      file("status.dat")}));
  EXPECT_EQ(bayes_state().junk_kvs, nullptr);
  EXPECT_EQ(bayes_state().clean_kvs, nullptr);
  EXPECT_EQ(bayes_state().status_path, nullptr);
}

TEST_F(BayesDbTest, DirectoryThatCannotBeMadeFails) {
  std::string plain = file("plain");
  // A plain file takes the place of the data directory, so the directory cannot be made and no
  // database is reached.
  ASSERT_TRUE(g_file_set_contents(plain.c_str(), "x", 1, nullptr));
  LogCapture log;
  EXPECT_EQ(xfilter_bayes_db_init(plain.c_str()), -1);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Making directory failed: " + plain}));
  EXPECT_EQ(read_file(plain), "x");
}

TEST_F(BayesDbTest, InitAndDoneTraceTheirStepsInDebugMode) {
  xfilter_set_debug_mode(1);
  StreamCapture err(stderr);
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  xfilter_bayes_db_done();
  std::string debug = err.text();
  xfilter_set_debug_mode(0);
  // The text is compared in full, which fixes the order of the steps: directory, junk.db,
  // clean.db, status.dat, close. Adding or moving a trace line means changing this string.
  EXPECT_EQ(debug,
            "xfilter_bayes_db_init: init database\n"
            "xfilter_bayes_db_init: path: " +
                dir() +
                "\n"
                "xfilter_bayes_db_init: making directory: " +
                dir() +
                "\n"
                "xfilter_bayes_db_init: opening db: " +
                file("junk.db") +
                "\n"
                "xfilter_bayes_db_init: opening db: " +
                file("clean.db") +
                "\n"
                "xfilter_bayes_db_init: opening data file: " +
                file("status.dat") +
                "\n"
                "xfilter_bayes_db_init: close database\n");
}

TEST_F(BayesDbTest, NullDirectoryMeansTheCurrentDirectory) {
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end; later tests would otherwise run inside this test's temporary directory.
  char *cwd = g_get_current_dir();
  ASSERT_EQ(chdir(dir().c_str()), 0);
  EXPECT_EQ(xfilter_bayes_db_init(nullptr), 0);
  // Without a directory the paths are bare names, with no "./" in front.
  EXPECT_STREQ(bayes_state().status_path, "status.dat");
  EXPECT_STREQ(bayes_state().status_tmp_path, "status.dat.tmp");
  // The stored paths are relative, so the databases are closed while the process still stands in
  // the directory they refer to.
  xfilter_bayes_db_done();
  EXPECT_TRUE(g_file_test(file("junk.db").c_str(), G_FILE_TEST_EXISTS));
  ASSERT_EQ(chdir(cwd), 0);
  g_free(cwd);
}

TEST_F(BayesDbTest, LearnStatusNeedsARecordAndDoneWithNothingOpenSucceeds) {
  LogCapture log;
  EXPECT_EQ(xfilter_bayes_get_learn_status(nullptr), -1);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"xfilter_bayes_get_learn_status: "
                                      "assertion 'status != NULL' failed"}));
  EXPECT_EQ(xfilter_bayes_set_learn_status(nullptr), -1);
  // The capture keeps adding to its list, so the first warning is expected again ahead of the
  // second.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"xfilter_bayes_get_learn_status: "
                                      "assertion 'status != NULL' failed",
                                      "xfilter_bayes_set_learn_status: "
                                      "assertion 'status != NULL' failed"}));
  EXPECT_EQ(xfilter_bayes_db_done(), 0);
  // Four different values, so two fields swapped on the way in or out would be noticed.
  XFilterBayesLearnStatus set{1, 2, 3, 4};
  EXPECT_EQ(xfilter_bayes_set_learn_status(&set), 0);
  XFilterBayesLearnStatus s = counters();
  EXPECT_EQ(s.junk_words, 1);
  EXPECT_EQ(s.nojunk_words, 2);
  EXPECT_EQ(s.junk_learned_num, 3);
  EXPECT_EQ(s.nojunk_learned_num, 4);
}

TEST_F(BayesDbTest, ReadingCreatesNothingAndReadsTheCounters) {
  // A reader on an empty directory reports the databases as missing and, unlike init, leaves the
  // directory empty.
  EXPECT_EQ(xfilter_bayes_db_open(dir().c_str(), XFILTER_KVS_READ, 0),
            XFILTER_KVS_OPEN_MISSING);
  EXPECT_FALSE(g_file_test(file("junk.db").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_FALSE(g_file_test(file("status.dat").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(bayes_state().junk_kvs, nullptr);

  ASSERT_EQ(xfilter_bayes_db_open(dir().c_str(), XFILTER_KVS_WRITE, 1),
            XFILTER_KVS_OPEN_OK);
  EXPECT_EQ(read_file(file("status.dat")), "");
  bayes_state().junk_learn_count = 2;
  bayes_state().clean_words_sum = 9;
  xfilter_update_status();
  ASSERT_EQ(xfilter_bayes_db_done(), 0);
  // Clears the counters that closing kept, so the reader below must get 2 and 9 from the file.
  // This may only follow the close: assigning over open databases would lose their handles without
  // closing them.
  bayes_state() = BayesState{};

  ASSERT_EQ(xfilter_bayes_db_open(dir().c_str(), XFILTER_KVS_READ, 0),
            XFILTER_KVS_OPEN_OK);
  EXPECT_EQ(counters().junk_learned_num, 2);
  EXPECT_EQ(counters().nojunk_words, 9);
  ASSERT_EQ(xfilter_bayes_db_done(), 0);
  bayes_state() = BayesState{};

  // Without status.dat a reader counts zero and leaves it missing.
  ASSERT_EQ(g_unlink(file("status.dat").c_str()), 0);
  ASSERT_EQ(xfilter_bayes_db_open(dir().c_str(), XFILTER_KVS_READ, 0),
            XFILTER_KVS_OPEN_OK);
  EXPECT_EQ(counters().junk_learned_num, 0);
  EXPECT_FALSE(g_file_test(file("status.dat").c_str(), G_FILE_TEST_EXISTS));
  // Syncing succeeds on databases opened only for reading; it needs them open, not writable.
  EXPECT_EQ(xfilter_bayes_db_sync(), 0);
}

TEST_F(BayesDbTest, AMissingCleanDatabaseClosesTheJunkOneAgain) {
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  ASSERT_EQ(xfilter_bayes_db_done(), 0);
  // junk.db is still there and opens first, so the missing clean.db is met with one database open.
  ASSERT_EQ(g_unlink(file("clean.db").c_str()), 0);
  EXPECT_EQ(xfilter_bayes_db_open(dir().c_str(), XFILTER_KVS_READ, 0),
            XFILTER_KVS_OPEN_MISSING);
  EXPECT_EQ(bayes_state().junk_kvs, nullptr);
  EXPECT_EQ(bayes_state().clean_kvs, nullptr);
  // The sync fails because the failed opening left neither database open.
  EXPECT_EQ(xfilter_bayes_db_sync(), -1);
}

// A status.dat is taken for one when it is empty (or blank) or holds a
// counter line and no NUL byte. One that is not reads as it always did, but
// no writer opens it: the counters it stands for are not this store's to
// replace.
TEST_F(BayesDbTest, StatusFileThatIsNoStatusFileIsReadButNotOpenedToWrite) {
  // Only junk_words is compared, so the row with clean_learn_count=+2 expects 0 yet counts as a
  // status file. "version=1" is no counter line and "=many" holds no integer. The explicit lengths
  // keep the NUL bytes: 17 bytes of text plus 3 make 20. The 7 in that row stands before the NUL
  // and is read although the file is refused. "\x7f" is split from "ELF" because E would be taken
  // as another hex digit.
  static const struct {
    std::string text;
    XFilterBayesStatusKind kind;
    const char *why;
    int junk_words;  // as read
  } cases[] = {
      {"", XFILTER_BAYES_STATUS_COUNTERS, "", 0},
      {" \n\n\t\n", XFILTER_BAYES_STATUS_COUNTERS, "", 0},
      {"version=1\njunk_words_sum=3\n", XFILTER_BAYES_STATUS_COUNTERS, "", 3},
      {"notes\nclean_learn_count=+2 learned\n", XFILTER_BAYES_STATUS_COUNTERS,
       "", 0},
      {"Dear diary,\n", XFILTER_BAYES_STATUS_NOT_COUNTERS,
       "not a status file: no counter line such as junk_words_sum=N", 0},
      {"version=1\njunk_words_sum=many\n", XFILTER_BAYES_STATUS_NOT_COUNTERS,
       "not a status file: no counter line such as junk_words_sum=N", 0},
      {std::string("junk_words_sum=7\n\0\x01\xff", 20),
       XFILTER_BAYES_STATUS_NOT_COUNTERS,
       "not a status file: it holds binary data", 7},
      {std::string("\x7f"
                   "ELF\0\0\0",
                   7),
       XFILTER_BAYES_STATUS_NOT_COUNTERS,
       "not a status file: it holds binary data", 0},
  };
  // Creates both databases first; otherwise the reader below would stop at
  // XFILTER_KVS_OPEN_MISSING before status.dat mattered.
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  xfilter_bayes_db_reset();
  const std::string path = file("status.dat");
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // Passes the size, not -1, because a text with a NUL byte would be cut off there.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), c.text.data(),
                                    static_cast<gssize>(c.text.size()),
                                    nullptr));
    XFilterBayesLearnStatus read = {};
    // Both results start with wrong values, so the call has to set them even when it has nothing
    // to complain about.
    std::string why = "unchanged";
    bool denied = true;
    EXPECT_EQ(xfilter_bayes_load_status(path.c_str(), &read, &why, &denied),
              c.kind);
    EXPECT_EQ(why, c.why);
    EXPECT_FALSE(denied);
    EXPECT_EQ(read.junk_words, c.junk_words);

    // Readers read it; the designed start-up too, telling what it is.
    ASSERT_EQ(xfilter_bayes_db_open(dir().c_str(), XFILTER_KVS_READ, 0),
              XFILTER_KVS_OPEN_OK);
    EXPECT_EQ(counters().junk_words, c.junk_words);
    ASSERT_EQ(xfilter_bayes_db_done(), 0);
    xfilter_bayes_db_reset();
    ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
    bool is_one = c.kind == XFILTER_BAYES_STATUS_COUNTERS;
    // Init succeeds on such a file and only records the problem, so a caller that means to learn
    // has to look here and not just at the return value.
    EXPECT_EQ(xfilter_bayes_db_problem().status_file, !is_one);
    ASSERT_EQ(xfilter_bayes_db_done(), 0);
    xfilter_bayes_db_reset();

    // A writer opens only a status file.
    int opened = xfilter_bayes_db_open(dir().c_str(), XFILTER_KVS_WRITE, 0);
    // The refusal is XFILTER_KVS_OPEN_FAILED and not a denial, since the file could be read; its
    // content is what rules it out.
    EXPECT_EQ(opened, is_one ? XFILTER_KVS_OPEN_OK : XFILTER_KVS_OPEN_FAILED);
    EXPECT_EQ(xfilter_bayes_db_is_open(), is_one);
    EXPECT_EQ(xfilter_bayes_db_problem().message(),
              is_one ? "" : path + " cannot be read: " + c.why);
    xfilter_bayes_db_reset();
    // Three openings and two closes later the bytes are the same: none of them rewrites
    // status.dat, whether it was accepted or refused.
    EXPECT_EQ(read_file(path), c.text);
  }
}

TEST_F(BayesDbTest, StatusFileThatCannotBeReadFailsReadersAndWriters) {
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  xfilter_bayes_db_reset();
  const std::string path = file("status.dat");
  ASSERT_EQ(g_unlink(path.c_str()), 0);
  ASSERT_EQ(g_mkdir(path.c_str(), 0700), 0);
  XFilterBayesLearnStatus read = {};
  std::string why;
  // Starts as true so that the call must clear it: a directory is unreadable, but not for lack of
  // permission.
  bool denied = true;
  EXPECT_EQ(xfilter_bayes_load_status(path.c_str(), &read, &why, &denied),
            XFILTER_BAYES_STATUS_UNREADABLE);
  EXPECT_EQ(why, "Is a directory");
  EXPECT_FALSE(denied);
  // A status.dat that is missing reads as zero for a reader, but one that exists and cannot be
  // read stops both kinds of access.
  for (int access : {XFILTER_KVS_READ, XFILTER_KVS_WRITE}) {
    SCOPED_TRACE(access);
    EXPECT_EQ(xfilter_bayes_db_open(dir().c_str(), access, 0),
              XFILTER_KVS_OPEN_FAILED);
    EXPECT_FALSE(xfilter_bayes_db_is_open());
    EXPECT_EQ(xfilter_bayes_db_problem().message(),
              path + " cannot be read: Is a directory");
  }
  // No such file is a result of its own, distinct from a file that is there and unreadable.
  EXPECT_EQ(
      xfilter_bayes_load_status(file("none").c_str(), &read, &why, &denied),
      XFILTER_BAYES_STATUS_MISSING);
}

// A file this user may not open is told as such, with its path.
TEST_F(BayesDbTest, AFileThatMayNotBeOpenedIsToldAsPermissionDenied) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root may open any file: permissions cannot be denied";
  ASSERT_EQ(xfilter_bayes_db_init(dir().c_str()), 0);
  ASSERT_EQ(xfilter_bayes_db_done(), 0);
  xfilter_bayes_db_reset();
  // One file at a time is locked away and given back at the end of the round, so the path in the
  // message can only be the one under test.
  for (const char *name : {"status.dat", "junk.db", "clean.db"}) {
    SCOPED_TRACE(name);
    std::string path = file(name);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    for (int access : {XFILTER_KVS_READ, XFILTER_KVS_WRITE}) {
      EXPECT_EQ(xfilter_bayes_db_open(dir().c_str(), access, 0),
                XFILTER_KVS_OPEN_DENIED);
      EXPECT_TRUE(xfilter_bayes_db_problem().denied);
      // A database is named with the reason alone, while status.dat gets "cannot be read" in
      // between.
      EXPECT_EQ(xfilter_bayes_db_problem().message(),
                path + (std::string(name) == "status.dat"
                            ? " cannot be read: permission denied"
                            : ": permission denied"));
      xfilter_bayes_db_reset();
    }
    // Init logs a warning on failure, unlike the bounded opening above, so the log is captured
    // here.
    LogCapture log;
    EXPECT_EQ(xfilter_bayes_db_init(dir().c_str()), -1);
    EXPECT_TRUE(xfilter_bayes_db_problem().denied);
    xfilter_bayes_db_reset();
    // Without this the next round would fail on this file as well and might name the wrong path.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
}

}  // namespace
