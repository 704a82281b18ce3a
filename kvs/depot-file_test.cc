#include "kvs/depot-file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "kvs/depot-testutil.h"
#include "util/testutil.h"

namespace {

// Leaves path as a writer killed after adding new keys leaves it.
void break_by_killed_writer(const std::string &path) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DEPOT *d = dpopen(path.c_str(), DP_OWRITER | DP_OCREAT, 0);
    for (int i = 0; i < 1000; i++) {
      std::string k = "key" + std::to_string(i);
      dpput(d, k.data(), -1, "\1\0\0\0", 4, DP_DOVER);
      if (i == 499) dpsync(d);
    }
    _exit(0);  // no dpclose: as if killed
  }
  int status;
  waitpid(pid, &status, 0);
}

TEST(DepotFileTest, CountsRoundTripAndWalkSeesEveryRecord) {
  ScopedTempDir dir;
  DepotFile db = DepotFile::open(dir.file("a.db"), DepotMode::kCreate, 0);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(db.put_count("one", 1));
  ASSERT_TRUE(db.put_count(std::string("nul\0key", 7), 2147483647));
  ASSERT_TRUE(db.put("odd", "abc"));
  int count = 0, size = 0;
  EXPECT_TRUE(db.fetch_count(std::string("nul\0key", 7), &count, &size));
  EXPECT_EQ(count, 2147483647);
  EXPECT_FALSE(db.fetch_count("odd", &count, &size));
  EXPECT_EQ(size, 3);
  EXPECT_FALSE(db.fetch_count("absent", &count, &size));
  EXPECT_EQ(size, -1);
  int seen = 0;
  EXPECT_TRUE(db.walk([&](std::string_view, std::string_view) {
    seen++;
    return true;
  }));
  EXPECT_EQ(seen, 3);
}

TEST(DepotFileTest, OpenTellsMissingBusyAndBrokenApart) {
  ScopedTempDir dir;
  std::string path = dir.file("a.db");
  EXPECT_EQ(DepotFile::open(path, DepotMode::kRead, 0).failure(),
            XFILTER_KVS_OPEN_MISSING);
  DepotFile writer = DepotFile::open(path, DepotMode::kCreate, 0);
  ASSERT_TRUE(writer.ok());
  // The lock is per process: a second opener must be another process.
  pid_t pid = fork();
  if (pid == 0) {
    DepotFile r = DepotFile::open(path, DepotMode::kRead, 0.2);
    _exit(r.failure() == XFILTER_KVS_OPEN_BUSY ? 0 : 1);
  }
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  writer.close();

  std::string broken = dir.file("b.db");
  break_by_killed_writer(broken);
  DepotFile b = DepotFile::open(broken, DepotMode::kRead, 0);
  EXPECT_EQ(b.failure(), XFILTER_KVS_OPEN_BROKEN);
}

// A file, or a directory on the way to it, that this user may not open is
// told apart from one that is broken or is no database.
TEST(DepotFileTest, OpenTellsAFileThisUserMayNotOpen) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root may open any file: permissions cannot be denied";
  ScopedTempDir dir;
  std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string path = sub + "/a.db";
  ASSERT_TRUE(DepotFile::open(path, DepotMode::kCreate, 0).ok());
  const struct {
    const char *what;
    const std::string &chmodded;
    mode_t mode;
  } cases[] = {
      {"a file without permissions", path, 0},
      {"a file that may only be read", path, 0400},
      {"a directory that may not be entered", sub, 0600},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(c.chmodded.c_str(), c.mode), 0);
    for (DepotMode mode :
         {DepotMode::kRead, DepotMode::kWrite, DepotMode::kCreate}) {
      if (c.mode == 0400 && mode == DepotMode::kRead) continue;
      DepotFile db = DepotFile::open(path, mode, 0);
      EXPECT_EQ(db.failure(), XFILTER_KVS_OPEN_DENIED);
      EXPECT_EQ(db.error(), "permission denied");
    }
    ASSERT_EQ(chmod(c.chmodded.c_str(), c.chmodded == sub ? 0700 : 0600), 0);
  }
  EXPECT_TRUE(DepotFile::open(path, DepotMode::kWrite, 0).ok());
}

TEST(DepotFileTest, RepairKeepsACopyAndRecoversSyncedRecords) {
  ScopedTempDir dir;
  std::string path = dir.file("b.db");
  break_by_killed_writer(path);
  std::string before = read_file(path);
  std::string backup, error;
  ASSERT_EQ(depot_repair(path, depot_deadline_in(1), true, &backup, &error),
            RepairOutcome::kRepaired)
      << error;
  EXPECT_EQ(backup, path + ".broken");
  EXPECT_EQ(read_file(backup), before);
  DepotFile db = DepotFile::open(path, DepotMode::kRead, 0);
  ASSERT_TRUE(db.ok());
  EXPECT_GE(db.records(), 500);
  EXPECT_EQ(depot_repair(path, depot_deadline_in(1), true, &backup, &error),
            RepairOutcome::kNotBroken);

  // A file that is not a Depot file is never rewritten.
  std::string text = dir.file("text.db");
  ASSERT_TRUE(g_file_set_contents(text.c_str(), "hello", -1, nullptr));
  EXPECT_EQ(depot_repair(text, depot_deadline_in(1), true, &backup, &error),
            RepairOutcome::kFailed);
  EXPECT_EQ(read_file(text), "hello");
}

// A file that opens is only whole when every record reads: repair tells it
// by the same walk check makes, and salvages the records before the
// garbage.
TEST(DepotFileTest, RepairMendsAFileThatOpensButCannotBeReadToItsEnd) {
  ScopedTempDir dir;
  std::string path = dir.file("g.db");
  {
    DepotFile db = DepotFile::open(path, DepotMode::kCreate, 0, 101);
    ASSERT_TRUE(db.ok());
    for (int i = 0; i < 400; i++)
      ASSERT_TRUE(db.put_count("token" + std::to_string(i), i + 1));
  }
  overwrite_middle_of_records(path);
  auto walks = [](const std::string &p) {
    DepotFile db = DepotFile::open(p, DepotMode::kRead, 0);
    return db.ok() &&
           db.walk([](std::string_view, std::string_view) { return true; });
  };
  ASSERT_TRUE(DepotFile::open(path, DepotMode::kRead, 0).ok());
  ASSERT_FALSE(walks(path)) << "the fixture must not read to its end";
  std::string garbage = read_file(path);

  std::string backup, error;
  ASSERT_EQ(depot_repair(path, depot_deadline_in(1), true, &backup, &error),
            RepairOutcome::kRepaired)
      << error;
  EXPECT_EQ(read_file(backup), garbage);
  EXPECT_TRUE(walks(path));
  DepotFile db = DepotFile::open(path, DepotMode::kRead, 0);
  ASSERT_TRUE(db.ok());
  EXPECT_GT(db.records(), 0);
  EXPECT_LT(db.records(), 400);
  db.close();
  EXPECT_EQ(depot_repair(path, depot_deadline_in(1), true, &backup, &error),
            RepairOutcome::kNotBroken);
}

// dprepair writes a file of a fixed name beside the file it repairs; the
// repair is made on a copy in a directory of its own, so that a link
// planted under that name is never followed, and nothing is left behind.
TEST(DepotFileTest, RepairNeverWritesThroughANamePlantedBesideTheFile) {
  ScopedTempDir dir;
  std::string target = dir.file("target");
  ASSERT_TRUE(g_file_set_contents(target.c_str(), "keep me", -1, nullptr));
  // In place (as a writer's open repairs) and keeping a copy (as repair).
  for (bool keep_copy : {false, true}) {
    std::string path = dir.file(keep_copy ? "kept.db" : "in-place.db");
    break_by_killed_writer(path);
    ASSERT_EQ(symlink(target.c_str(), (path + ".dptmp").c_str()), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string backup, error;
    ASSERT_EQ(
        depot_repair(path, depot_deadline_in(1), keep_copy, &backup, &error),
        RepairOutcome::kRepaired)
        << error;
    EXPECT_EQ(read_file(target), "keep me");
    DepotFile db = DepotFile::open(path, DepotMode::kRead, 0);
    ASSERT_TRUE(db.ok());
    EXPECT_GE(db.records(), 500);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  // Only what was there and the copy repair keeps: no directory left.
  std::set<std::string> names;
  GDir *d = g_dir_open(dir.path().c_str(), 0, nullptr);
  while (const char *name = g_dir_read_name(d)) names.insert(name);
  g_dir_close(d);
  EXPECT_EQ(names, (std::set<std::string>{"in-place.db", "in-place.db.dptmp",
                                          "kept.db", "kept.db.dptmp",
                                          "kept.db.broken", "target"}));
}

TEST(DepotFileTest, RepairRemovesWhatAKilledRepairOfTheFileLeft) {
  ScopedTempDir dir;
  std::string path = dir.file("junk.db");
  break_by_killed_writer(path);
  // A killed repair's private directory, with its half-made copy.
  std::string left = dir.file(".repair-junk.db-Ab12Cd");
  ASSERT_EQ(g_mkdir(left.c_str(), 0700), 0);
  ASSERT_TRUE(
      g_file_set_contents((left + "/junk.db").c_str(), "half", -1, nullptr));
  // Not its own: another file's, and a link planted under its prefix.
  std::string other = dir.file(".repair-clean.db-Ef34Gh");
  ASSERT_EQ(g_mkdir(other.c_str(), 0700), 0);
  std::string elsewhere = dir.file("elsewhere");
  ASSERT_EQ(g_mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_TRUE(
      g_file_set_contents((elsewhere + "/keep").c_str(), "keep", -1, nullptr));
  ASSERT_EQ(
      symlink(elsewhere.c_str(), dir.file(".repair-junk.db-link").c_str()), 0);
  std::string error;
  ASSERT_EQ(depot_repair(path, depot_deadline_in(1), false, nullptr, &error),
            RepairOutcome::kRepaired)
      << error;
  EXPECT_FALSE(g_file_test(left.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(g_file_test(other.c_str(), G_FILE_TEST_IS_DIR));
  EXPECT_EQ(read_file(elsewhere + "/keep"), "keep");
}

TEST(DepotFileTest, SuggestedBucketsArePrimeAndGrowWithRecords) {
  EXPECT_GE(depot_suggested_buckets(0), 8191);
  int b = depot_suggested_buckets(200000);
  EXPECT_GE(b, 400000);
  EXPECT_LT(b, 500000);  // QDBM picks from a table of primes
  for (int d = 2; d * d <= b; d++) EXPECT_NE(b % d, 0) << d;
}

}  // namespace
