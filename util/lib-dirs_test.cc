/*
 * Checks how the directories are derived from one another and when a cached value stays or is
 * dropped. The fixture's tests set the environment or a settings directory, ask for a path, and
 * call lib_dirs_reset() wherever a fresh computation is wanted, since the cached strings are
 * shared by the whole process. Most of these paths are only built as strings and need not exist;
 * the tests of use_settings_dir, is_directory and rename_file work on real files.
 */
#include "util/lib-dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/owned.h"
#include "util/testutil.h"

namespace {

// The directories are cached for the life of the process; each test starts
// and ends with them forgotten.
class LibDirsTest : public testing::Test {
 protected:
  void SetUp() override { lib_dirs_reset(); }
  void TearDown() override { lib_dirs_reset(); }
};

TEST_F(LibDirsTest, SettingsDirAndTempDirDefaultBelowUserDataDir) {
  ScopedEnv xdg("XDG_DATA_HOME", "/srv/data-home");
  EXPECT_STREQ(get_user_data_dir(), "/srv/data-home");
  EXPECT_EQ(std::string(get_settings_dir()), "/srv/data-home/Marlwick");
  EXPECT_EQ(std::string(get_temp_dir()), "/srv/data-home/Marlwick/tmp");
}

TEST_F(LibDirsTest, RelativeOrEmptyXdgDataHomeGivesWayToTheHomeDefault) {
  ScopedEnv home("HOME", "/home/ann");
  for (const char *value : {"relative/share", "", "./share"}) {
    SCOPED_TRACE(value);
    // Without this the second and third values would go untested: the paths cached in the first
    // pass would simply be returned again.
    lib_dirs_reset();
    ScopedEnv xdg("XDG_DATA_HOME", value);
    EXPECT_EQ(std::string(get_user_data_dir()), "/home/ann/.local/share");
    EXPECT_EQ(std::string(get_temp_dir()),
              "/home/ann/.local/share/Marlwick/tmp");
  }
}

TEST_F(LibDirsTest, DirectoriesAreComputedOnceUntilForgotten) {
  ScopedEnv xdg("XDG_DATA_HOME", "/first");
  ScopedEnv home("HOME", "/home/first");
  const char *data = get_user_data_dir();
  EXPECT_STREQ(data, "/first");
  EXPECT_STREQ(get_user_home_dir(), "/home/first");
  setenv("XDG_DATA_HOME", "/second", 1);
  setenv("HOME", "/home/second", 1);
  // This compares addresses, not text, so a recomputed string with equal content would fail too.
  // The pointer must not be used after the reset below, which frees the string.
  EXPECT_EQ(get_user_data_dir(), data) << "the same string, not recomputed";
  EXPECT_STREQ(get_user_home_dir(), "/home/first");
  lib_dirs_reset();
  EXPECT_STREQ(get_user_data_dir(), "/second");
  EXPECT_STREQ(get_user_home_dir(), "/home/second");
}

TEST_F(LibDirsTest, EmptyHomeFallsBackToWhatTheSystemNames) {
  ScopedEnv home("HOME", "");
  const char *system = g_get_home_dir();
  EXPECT_STREQ(get_user_home_dir(),
               system != nullptr && *system != '\0' ? system : "/");
}

TEST_F(LibDirsTest, TempDirFollowsAnAbsoluteSettingsDirSetFirst) {
  set_settings_dir("/var/lib/brenvok-user");
  EXPECT_EQ(std::string(get_settings_dir()), "/var/lib/brenvok-user");
  EXPECT_EQ(std::string(get_temp_dir()), "/var/lib/brenvok-user/tmp");
  // Fixed once asked for: a later settings directory does not move it.
  set_settings_dir("/elsewhere");
  EXPECT_EQ(std::string(get_settings_dir()), "/elsewhere");
  EXPECT_EQ(std::string(get_temp_dir()), "/var/lib/brenvok-user/tmp");
  // Until the directories are forgotten.
  lib_dirs_reset();
  // set_settings_dir alone frees only the settings path; it is the reset above that dropped the
  // cached temporary path and lets it be built again from the new directory.
  set_settings_dir("/elsewhere");
  EXPECT_EQ(std::string(get_temp_dir()), "/elsewhere/tmp");
}

TEST_F(LibDirsTest, RelativeSettingsDirIsTakenBelowTheProgramDir) {
  set_settings_dir("conf");
  EXPECT_EQ(std::string(get_settings_dir()),
            std::string(get_program_dir()) + "/conf");
  // NULL only forgets the setting. The default is built by the next get_settings_dir call, from
  // the user data directory.
  set_settings_dir(nullptr);
  EXPECT_EQ(std::string(get_settings_dir()),
            std::string(get_user_data_dir()) + "/Marlwick");
}

TEST_F(LibDirsTest, UseSettingsDirCreatesTheTempDirPrivately) {
  ScopedTempDir tmp;
  EXPECT_EQ(use_settings_dir(tmp.path().c_str()), 0);
  EXPECT_EQ(std::string(get_temp_dir()), tmp.file("tmp"));
  EXPECT_TRUE(is_directory(tmp.file("tmp").c_str()));
  struct stat st;
  ASSERT_EQ(stat(tmp.file("tmp").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: 0700 gives the owner full access
  // and everyone else none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(use_settings_dir(tmp.path().c_str()), 0) << "already there";

  // The temporary path is still cached from the calls above and names an existing directory, so
  // without a reset the next call would return 0 whatever path it was given.
  lib_dirs_reset();
  ASSERT_TRUE(g_file_set_contents(tmp.file("plain").c_str(), "", 0, nullptr));
  // The settings path is a regular file here, so no tmp directory can be made below it.
  EXPECT_EQ(use_settings_dir(tmp.file("plain").c_str()), -1);
  lib_dirs_reset();
  // g_mkdir makes one level only, so a missing parent is a failure and is not created on the way.
  EXPECT_EQ(use_settings_dir(tmp.file("no/such").c_str()), -1);
}

TEST(ProgramDirTest, IsTheExecutablesDirectoryAndCurrentDirStays) {
  GCharPtr before(g_get_current_dir());
  GCharPtr exe(g_file_read_link("/proc/self/exe", nullptr));
  ASSERT_NE(exe, nullptr);
  GCharPtr exe_dir(g_path_get_dirname(exe.get()));
  EXPECT_STREQ(get_program_dir(), exe_dir.get());
  GCharPtr after(g_get_current_dir());
  EXPECT_STREQ(before.get(), after.get());
}

TEST(IsDirectoryTest, OnlyExistingDirectories) {
  std::string file =
      testing::TempDir() + "/is-directory-" + std::to_string(getpid());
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
  // The first rename took the source away, so repeating it must fail with ENOENT.
  EXPECT_EQ(rename_file(from.c_str(), to.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  unlink(to.c_str());
}

}  // namespace
