#include "store/status-file.h"

#include <gtest/gtest.h>

#include "util/testutil.h"

namespace {

TEST(StatusFileTest, ReadsAsBrenvokDoes) {
  ScopedTempDir dir;
  std::string path = dir.file("status.dat");
  XFilterBayesLearnStatus c;
  std::string error;
  ASSERT_TRUE(read_status_file(path, &c, &error));  // missing: all zero
  EXPECT_EQ(c, XFilterBayesLearnStatus{});

  ASSERT_TRUE(g_file_set_contents(
      path.c_str(),
      "clean_learn_count=3\nother text\njunk_words_sum= -10 and more\n"
      "version=7\njunk_words_sum=12\nclean_words_sum=99999999999\n",
      -1, nullptr));
  ASSERT_TRUE(read_status_file(path, &c, &error));
  // In the record's order: junk words, clean words, junk and clean messages.
  EXPECT_EQ(c, (XFilterBayesLearnStatus{12, 2147483647, 0, 3}));
}

TEST(StatusFileTest, WritesTheFiveLinesAndNoTemporaryFile) {
  ScopedTempDir dir;
  std::string path = dir.file("status.dat");
  std::string error;
  ASSERT_TRUE(write_status_file(path, {4, -2, 1, 7}, &error)) << error;
  EXPECT_EQ(read_file(path),
            "version=1\njunk_words_sum=4\njunk_learn_count=1\n"
            "clean_words_sum=-2\nclean_learn_count=7\n");
  EXPECT_FALSE(g_file_test((path + ".tmp").c_str(), G_FILE_TEST_EXISTS));
  XFilterBayesLearnStatus back;
  ASSERT_TRUE(read_status_file(path, &back, &error));
  EXPECT_EQ(back, (XFilterBayesLearnStatus{4, -2, 1, 7}));
}

TEST(StatusFileTest, FailedWriteLeavesTheOldFile) {
  ScopedTempDir dir;
  std::string path = dir.file("status.dat");
  std::string error;
  ASSERT_TRUE(write_status_file(path, {1, 1, 1, 1}, &error));
  // Even root cannot open a directory for writing.
  ASSERT_EQ(g_mkdir((path + ".tmp").c_str(), 0700), 0);
  EXPECT_FALSE(write_status_file(path, {2, 2, 2, 2}, &error));
  EXPECT_NE(error.find("status.dat: fopen: "), std::string::npos) << error;
  EXPECT_EQ(read_file(path),
            "version=1\njunk_words_sum=1\njunk_learn_count=1\n"
            "clean_words_sum=1\nclean_learn_count=1\n");
}

}  // namespace
