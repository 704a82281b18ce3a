/*
 * Exercises the temporary-file functions on a real directory tree. SetUp makes a settings
 * directory with tmp inside it; the my_tmpfile() tests then call set_settings_dir() themselves,
 * while the test of make_temp_name() passes its directory directly. g_rmdir removes only empty
 * directories, so a test has to unlink every named file it creates.
 */
#include "util/temp-file.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/lib-dirs.h"
#include "util/owned.h"

namespace {

int entries_in(const std::string &dir) {
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) return -1;
  // The -1 above keeps a directory that cannot be opened from passing as an empty one; GLib leaves
  // out the . and .. entries.
  int n = 0;
  while (g_dir_read_name(d) != nullptr) n++;
  g_dir_close(d);
  return n;
}

// Each test points the library at a settings directory of its own, with the
// cached directories forgotten before and after.
class TempFileTest : public testing::Test {
 protected:
  void SetUp() override {
    lib_dirs_reset();
    std::string tmpl = testing::TempDir() + "/temp-file-test-XXXXXX";
    settings_ = g_mkdtemp(tmpl.data());
    tmp_ = settings_ + "/tmp";
    g_mkdir(tmp_.c_str(), 0700);
  }
  void TearDown() override {
    lib_dirs_reset();
    // tmp_ goes first, since settings_ cannot be removed while it still holds it.
    g_rmdir(tmp_.c_str());
    g_rmdir(settings_.c_str());
  }

  std::string settings_;
  std::string tmp_;
};

TEST_F(TempFileTest, FilesAreDistinctNamelessAndGoneWhenClosed) {
  set_settings_dir(settings_.c_str());
  FilePtr a(my_tmpfile());
  FilePtr b(my_tmpfile());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  fputs("first", a.get());
  fputs("second", b.get());
  // A stream open for update needs a reposition between writing and reading.
  rewind(a.get());
  char buf[16] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, a.get());
  EXPECT_EQ(std::string(buf, n), "first");
  struct stat sa, sb;
  // Both files are still open here, so their inode numbers cannot have been reused.
  fstat(fileno(a.get()), &sa);
  fstat(fileno(b.get()), &sb);
  EXPECT_NE(sa.st_ino, sb.st_ino);
  EXPECT_EQ(sa.st_mode & 0777, 0600u);
  // No name in the directory that anyone could open or replace.
  EXPECT_EQ(entries_in(tmp_), 0);
  a.reset();
  b.reset();
  EXPECT_EQ(entries_in(tmp_), 0);
}

TEST_F(TempFileTest, MissingTempDirGivesNull) {
  set_settings_dir((settings_ + "/absent").c_str());
  EXPECT_EQ(FilePtr(my_tmpfile()), nullptr);
}

TEST_F(TempFileTest, TempNamesAreUniqueFilesCreatedPrivately) {
  GCharPtr a(make_temp_name(tmp_.c_str(), "marlwick"));
  GCharPtr b(make_temp_name(tmp_.c_str(), "marlwick"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STRNE(a.get(), b.get());
  EXPECT_TRUE(g_str_has_prefix(a.get(), (tmp_ + "/marlwick").c_str()));
  struct stat st;
  ASSERT_EQ(stat(a.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(a.get());
  unlink(b.get());
  // Cleared so that ENOENT below can only come from the failing call.
  errno = 0;
  EXPECT_EQ(make_temp_name((tmp_ + "/absent").c_str(), "m"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
