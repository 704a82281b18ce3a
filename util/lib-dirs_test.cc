#include "util/lib-dirs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/testutil.h"

namespace {

// The directories are cached for the life of the process, so each test that
// depends on the first computation runs in a fresh child process.
class LibDirsTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LibDirsTest, SettingsDirAndTempDirDefaultBelowUserDataDir) {
  auto child = [&] {
        setenv("XDG_DATA_HOME", "/srv/data-home", 1);
        bool ok = std::string(get_settings_dir()) == "/srv/data-home/Marlwick" &&
                  std::string(get_temp_dir()) == "/srv/data-home/Marlwick/tmp";
        exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(LibDirsTest, RelativeOrEmptyXdgDataHomeGivesWayToTheHomeDefault) {
  for (const char *xdg : {"relative/share", "", "./share"}) {
    SCOPED_TRACE(xdg);
    auto child = [&] {
      setenv("XDG_DATA_HOME", xdg, 1);
      setenv("HOME", "/home/ann", 1);
      bool ok = std::string(get_user_data_dir()) == "/home/ann/.local/share" &&
                std::string(get_temp_dir()) == "/home/ann/.local/share/Marlwick/tmp";
      exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
  }
}

TEST_F(LibDirsTest, TempDirFollowsAnAbsoluteSettingsDirSetFirst) {
  auto child = [&] {
        set_settings_dir("/var/lib/brenvok-user");
        bool ok = std::string(get_settings_dir()) == "/var/lib/brenvok-user" &&
                  std::string(get_temp_dir()) == "/var/lib/brenvok-user/tmp";
        // Fixed once asked for: a later settings directory does not move it.
        set_settings_dir("/elsewhere");
        ok = ok && std::string(get_temp_dir()) == "/var/lib/brenvok-user/tmp";
        exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(LibDirsTest, RelativeSettingsDirIsTakenBelowTheProgramDir) {
  auto child = [&] {
        set_settings_dir("conf");
        std::string expected = std::string(get_program_dir()) + "/conf";
        exit(std::string(get_settings_dir()) == expected ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(ProgramDirTest, IsTheExecutablesDirectoryAndCurrentDirStays) {
  char *before = g_get_current_dir();
  char *exe = g_file_read_link("/proc/self/exe", nullptr);
  ASSERT_NE(exe, nullptr);
  char *exe_dir = g_path_get_dirname(exe);
  EXPECT_STREQ(get_program_dir(), exe_dir);
  char *after = g_get_current_dir();
  EXPECT_STREQ(before, after);
  g_free(before);
  g_free(after);
  g_free(exe);
  g_free(exe_dir);
}

TEST(IsDirectoryTest, OnlyExistingDirectories) {
  std::string file = testing::TempDir() + "/is-directory-" +
                     std::to_string(getpid());
  ASSERT_TRUE(g_file_set_contents(file.c_str(), "x", 1, nullptr));
  EXPECT_TRUE(is_directory(testing::TempDir().c_str()));
  EXPECT_FALSE(is_directory(file.c_str()));
  EXPECT_FALSE(is_directory((file + "-missing").c_str()));
  EXPECT_FALSE(is_directory(nullptr));
  unlink(file.c_str());
}

TEST(RenameFileTest, ReplacesAnExistingFile) {
  std::string base = testing::TempDir() + "/rename-" + std::to_string(getpid());
  std::string from = base + "-from", to = base + "-to";
  ASSERT_TRUE(g_file_set_contents(from.c_str(), "new", -1, nullptr));
  ASSERT_TRUE(g_file_set_contents(to.c_str(), "old", -1, nullptr));
  EXPECT_EQ(rename_file(from.c_str(), to.c_str()), 0);
  char *text = nullptr;
  ASSERT_TRUE(g_file_get_contents(to.c_str(), &text, nullptr, nullptr));
  EXPECT_STREQ(text, "new");
  g_free(text);
  EXPECT_FALSE(g_file_test(from.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(rename_file(from.c_str(), to.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  unlink(to.c_str());
}

}  // namespace
