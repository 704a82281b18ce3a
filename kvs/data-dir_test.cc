#include "kvs/data-dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "util/lib-dirs.h"
#include "util/testutil.h"

namespace {

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(DataDirTest, IsBelowTheUserDataDirAndComputedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
        setenv("XDG_DATA_HOME", "/home/u/.local/share", 1);
        const char *first = xfilter_utils_get_data_dir();
        bool ok = std::string(first) == "/home/u/.local/share/Brenvok" &&
                  xfilter_utils_get_data_dir() == first;
        exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(MakeDirTest, CreatesPrivatelyKeepsExistingAndNeedsTheParent) {
  ScopedTempDir tmp;
  std::string dir = tmp.file("d");
  EXPECT_EQ(xfilter_utils_make_dir(dir.c_str()), 0);
  EXPECT_EQ(mode_of(dir), 0700u);
  chmod(dir.c_str(), 0750);
  EXPECT_EQ(xfilter_utils_make_dir(dir.c_str()), 0);
  EXPECT_EQ(mode_of(dir), 0750u) << "an existing directory is not touched";
  EXPECT_EQ(xfilter_utils_make_dir(tmp.file("no/parent").c_str()), -1);
  ASSERT_TRUE(g_file_set_contents(tmp.file("plain").c_str(), "x", 1, nullptr));
  EXPECT_EQ(xfilter_utils_make_dir(tmp.file("plain").c_str()), -1);
}

class PrepareDataDirTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ScopedTempDir tmp_;
};

TEST_F(PrepareDataDirTest, CreatesTheDirectoryItsParentsAndTmp) {
  // A fresh account has no ~/.local/share yet.
  std::string dir = tmp_.file("home/.local/share/Brenvok");
  auto child = [&] {
        int r = xfilter_utils_prepare_data_dir(dir.c_str());
        bool ok = r == 0 && is_directory(dir.c_str()) &&
                  is_directory((dir + "/tmp").c_str()) &&
                  std::string(get_temp_dir()) == dir + "/tmp" &&
                  mode_of(dir) == 0700 && mode_of(dir + "/tmp") == 0700;
        exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(PrepareDataDirTest, TmpThatCannotBeMadeIsNoFailure) {
  std::string dir = tmp_.file("data");
  ASSERT_EQ(g_mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents((dir + "/tmp").c_str(), "", 0, nullptr));
  EXPECT_EXIT(exit(xfilter_utils_prepare_data_dir(dir.c_str()) == 0 ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

TEST_F(PrepareDataDirTest, DataDirThatIsAPlainFileFails) {
  std::string dir = tmp_.file("data");
  ASSERT_TRUE(g_file_set_contents(dir.c_str(), "x", 1, nullptr));
  EXPECT_EXIT(exit(xfilter_utils_prepare_data_dir(dir.c_str()) == -1 ? 0 : 1),
              testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(dir), "x");
}

}  // namespace
