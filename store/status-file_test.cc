/*
 * Checks status.dat reading and writing on real files in a temporary directory. Reading is tried
 * on missing, odd, foreign, unreadable and forbidden files, and the use passed in decides whether
 * a foreign one is accepted. Writing is checked by the exact bytes it leaves, by reading them
 * back, and by forcing a failure that must leave the old file alone.
 */
#include "store/status-file.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/testutil.h"

namespace {

TEST(StatusFileTest, ReadsAsBrenvokDoes) {
  ScopedTempDir dir;
  std::string path = dir.file("status.dat");
  XFilterBayesLearnStatus c;
  std::string error;
  ASSERT_TRUE(read_status_file(path, &c).ok());  // missing: all zero
  EXPECT_EQ(c, XFilterBayesLearnStatus{});

  // The later junk_words_sum wins, so -10 gives way to 12. The clean word sum is too large for an
  // int and is held at 2147483647, junk_learn_count is missing and stays 0, and the unknown line
  // and the other version number do no harm.
  ASSERT_TRUE(g_file_set_contents(
      path.c_str(),
      "clean_learn_count=3\nother text\njunk_words_sum= -10 and more\n"
      "version=7\njunk_words_sum=12\nclean_words_sum=99999999999\n",
      -1, nullptr));
  ASSERT_TRUE(read_status_file(path, &c).ok());
  // In the record's order: junk words, clean words, junk and clean messages.
  EXPECT_EQ(c, (XFilterBayesLearnStatus{12, 2147483647, 0, 3}));
}

TEST(StatusFileTest, WritesTheFiveLinesAndNoTemporaryFile) {
  ScopedTempDir dir;
  std::string path = dir.file("status.dat");
  std::string error;
  // The record lists both word sums before both message counts, while the file pairs them by
  // class, so the four different values would reveal a swap.
  ASSERT_TRUE(write_status_file(path, {4, -2, 1, 7}, &error)) << error;
  EXPECT_EQ(read_file(path),
            "version=1\njunk_words_sum=4\njunk_learn_count=1\n"
            "clean_words_sum=-2\nclean_learn_count=7\n");
  // The temporary file became status.dat by the rename, so nothing is left under its own name.
  EXPECT_FALSE(g_file_test((path + ".tmp").c_str(), G_FILE_TEST_EXISTS));
  XFilterBayesLearnStatus back;
  ASSERT_TRUE(read_status_file(path, &back).ok());
  EXPECT_EQ(back, (XFilterBayesLearnStatus{4, -2, 1, 7}));
}

TEST(StatusFileTest, FailedWriteLeavesTheOldFile) {
  ScopedTempDir dir;
  std::string path = dir.file("status.dat");
  std::string error;
  ASSERT_TRUE(write_status_file(path, {1, 1, 1, 1}, &error));
  // Even root cannot open a directory for writing.
  ASSERT_EQ(g_mkdir((path + ".tmp").c_str(), 0700), 0);
  // The failure comes at opening the temporary file, before status.dat is touched, so the old
  // counters must still be there.
  EXPECT_FALSE(write_status_file(path, {2, 2, 2, 2}, &error));
  EXPECT_NE(error.find("status.dat: fopen: "), std::string::npos) << error;
  EXPECT_EQ(read_file(path),
            "version=1\njunk_words_sum=1\njunk_learn_count=1\n"
            "clean_words_sum=1\nclean_learn_count=1\n");
}

// Only reading takes a file that is no status file; neither takes one that
// cannot be read.
TEST(StatusFileTest, AFileThatIsNoStatusFileIsReadButNotToBeReplaced) {
  ScopedTempDir dir;
  std::string path = dir.file("status.dat");
  XFilterBayesLearnStatus c;
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "hello\n", -1, nullptr));
  EXPECT_TRUE(read_status_file(path, &c).ok());
  EXPECT_EQ(c, XFilterBayesLearnStatus{});
  // The same file just read as zeros is refused here, so that a writer does not overwrite
  // something that never held counters.
  StoreFailure f = read_status_file(path, &c, StatusUse::kReplace);
  EXPECT_EQ(f.code, StoreError::kIo);
  EXPECT_EQ(f.message, path +
                           " cannot be read: not a status file: no counter "
                           "line such as junk_words_sum=N");

  ASSERT_EQ(g_unlink(path.c_str()), 0);
  // A directory at the path exists but cannot be read as a file, which is an error for both uses;
  // the leniency of kRead covers just content that was read and held no counters.
  ASSERT_EQ(g_mkdir(path.c_str(), 0700), 0);
  for (StatusUse use : {StatusUse::kRead, StatusUse::kReplace}) {
    f = read_status_file(path, &c, use);
    EXPECT_EQ(f.code, StoreError::kIo);
    EXPECT_EQ(f.message, path + " cannot be read: Is a directory");
  }
}

// A lack of permission is a failure of its own.
TEST(StatusFileTest, AFileThatMayNotBeReadIsAFailureOfPermission) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root may read any file: permissions cannot be denied";
  ScopedTempDir dir;
  std::string path = dir.file("status.dat");
  XFilterBayesLearnStatus c;
  StoreFailure f;
  std::string error;
  ASSERT_TRUE(write_status_file(path, {1, 2, 3, 4}, &error));
  // The file holds good counters and lacks nothing but read permission, so the failure can come
  // from nothing else. The temporary directory can still be removed, as deleting a file depends on
  // the permissions of its directory.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  f = read_status_file(path, &c);
  EXPECT_EQ(f.code, StoreError::kPermission);
  EXPECT_EQ(f.message, path + " cannot be read: permission denied");
}

}  // namespace
