/*
 * Checks where the data directory lies, how it is created, and what preparing it does to the mail
 * library's directories. Two separate caches are involved, the module's own path and the library's
 * directories, and each has its own reset. Tests that depend on either one clear it before and
 * after, so that no path carries over to another test.
 */
#include "kvs/data-dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "util/lib-dirs.h"
#include "util/testutil.h"

namespace {

// Yields 0 when stat fails, so a missing path cannot pass for a private directory.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(DataDirTest, IsBelowTheUserDataDirComputedOnceAndAgainAfterAReset) {
  ScopedEnv xdg("XDG_DATA_HOME", "/home/u/.local/share");
  lib_dirs_reset();
  xfilter_utils_reset_data_dir();
  const char *first = xfilter_utils_get_data_dir();
  EXPECT_STREQ(first, "/home/u/.local/share/Brenvok");
  EXPECT_EQ(xfilter_utils_get_data_dir(), first) << "computed once";

  setenv("XDG_DATA_HOME", "/elsewhere", 1);
  lib_dirs_reset();
  // Resetting the library's directories is not enough: the module's own copy of the path still
  // answers.
  EXPECT_STREQ(xfilter_utils_get_data_dir(), "/home/u/.local/share/Brenvok");
  // This frees the string that first points to, so first must not be read below.
  xfilter_utils_reset_data_dir();
  EXPECT_STREQ(xfilter_utils_get_data_dir(), "/elsewhere/Brenvok");
  lib_dirs_reset();
  xfilter_utils_reset_data_dir();
}

TEST(MakeDirTest, CreatesPrivatelyKeepsExistingAndNeedsTheParent) {
  ScopedTempDir tmp;
  std::string dir = tmp.file("d");
  EXPECT_EQ(xfilter_utils_make_dir(dir.c_str()), 0);
  EXPECT_EQ(mode_of(dir), 0700u);
  // A mode other than 0700 shows whether the second call changes it.
  chmod(dir.c_str(), 0750);
  EXPECT_EQ(xfilter_utils_make_dir(dir.c_str()), 0);
  EXPECT_EQ(mode_of(dir), 0750u) << "an existing directory is not touched";
  EXPECT_EQ(xfilter_utils_make_dir(tmp.file("no/parent").c_str()), -1);
  ASSERT_TRUE(g_file_set_contents(tmp.file("plain").c_str(), "x", 1, nullptr));
  // The mkdir fails because the name is taken, and the second directory test then tells a plain
  // file from a directory made by another run.
  EXPECT_EQ(xfilter_utils_make_dir(tmp.file("plain").c_str()), -1);
}

// Preparing points the mail library's directories at the data directory;
// each test starts and ends with them forgotten.
class PrepareDataDirTest : public testing::Test {
 protected:
  void SetUp() override { lib_dirs_reset(); }
  void TearDown() override { lib_dirs_reset(); }
  ScopedTempDir tmp_;
};

TEST_F(PrepareDataDirTest, CreatesTheDirectoryItsParentsAndTmp) {
  // A fresh account has no ~/.local/share yet.
  std::string dir = tmp_.file("home/.local/share/Brenvok");
  EXPECT_EQ(xfilter_utils_prepare_data_dir(dir.c_str()), 0);
  EXPECT_TRUE(is_directory(dir.c_str()));
  EXPECT_TRUE(is_directory((dir + "/tmp").c_str()));
  EXPECT_EQ(std::string(get_settings_dir()), dir);
  EXPECT_EQ(std::string(get_temp_dir()), dir + "/tmp");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/tmp"), 0700u);
}

TEST_F(PrepareDataDirTest, TmpThatCannotBeMadeIsNoFailure) {
  std::string dir = tmp_.file("data");
  ASSERT_EQ(g_mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents((dir + "/tmp").c_str(), "", 0, nullptr));
  EXPECT_EQ(xfilter_utils_prepare_data_dir(dir.c_str()), 0);
  EXPECT_FALSE(is_directory((dir + "/tmp").c_str()));
}

TEST_F(PrepareDataDirTest, DataDirThatIsAPlainFileFails) {
  std::string dir = tmp_.file("data");
  ASSERT_TRUE(g_file_set_contents(dir.c_str(), "x", 1, nullptr));
  // Creation fails before the settings directory is switched, so the library keeps its earlier
  // one.
  EXPECT_EQ(xfilter_utils_prepare_data_dir(dir.c_str()), -1);
  EXPECT_EQ(read_file(dir), "x");
  // Nothing was pointed at it.
  EXPECT_NE(std::string(get_settings_dir()), dir);
}

}  // namespace
