#include "util/temp-file.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/lib-dirs.h"

namespace {

int entries_in(const std::string &dir) {
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) return -1;
  int n = 0;
  while (g_dir_read_name(d) != nullptr) n++;
  g_dir_close(d);
  return n;
}

// Each test points the library at a settings directory of its own; the temp
// directory is fixed on first use, so every test runs in a fresh process.
class TempFileTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string tmpl = testing::TempDir() + "/temp-file-test-XXXXXX";
    settings_ = g_mkdtemp(tmpl.data());
    tmp_ = settings_ + "/tmp";
    g_mkdir(tmp_.c_str(), 0700);
  }
  void TearDown() override {
    g_rmdir(tmp_.c_str());
    g_rmdir(settings_.c_str());
  }

  std::string settings_;
  std::string tmp_;
};

TEST_F(TempFileTest, FilesAreDistinctNamelessAndGoneWhenClosed) {
  auto child = [&] {
        set_settings_dir(settings_.c_str());
        FILE *a = my_tmpfile();
        FILE *b = my_tmpfile();
        if (a == nullptr || b == nullptr) exit(1);
        fputs("first", a);
        fputs("second", b);
        rewind(a);
        char buf[16] = {};
        size_t n = fread(buf, 1, sizeof(buf) - 1, a);
        if (std::string(buf, n) != "first") exit(2);
        struct stat sa, sb;
        fstat(fileno(a), &sa);
        fstat(fileno(b), &sb);
        if (sa.st_ino == sb.st_ino) exit(3);
        if ((sa.st_mode & 0777) != 0600) exit(4);
        // No name in the directory that anyone could open or replace.
        if (entries_in(tmp_) != 0) exit(5);
        fclose(a);
        fclose(b);
        exit(entries_in(tmp_) == 0 ? 0 : 6);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(TempFileTest, MissingTempDirGivesNull) {
  auto child = [&] {
        set_settings_dir((settings_ + "/absent").c_str());
        exit(my_tmpfile() == nullptr ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(TempFileTest, TempNamesAreUniqueFilesCreatedPrivately) {
  char *a = make_temp_name(tmp_.c_str(), "marlwick");
  char *b = make_temp_name(tmp_.c_str(), "marlwick");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STRNE(a, b);
  EXPECT_TRUE(g_str_has_prefix(a, (tmp_ + "/marlwick").c_str()));
  struct stat st;
  ASSERT_EQ(stat(a, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(a);
  unlink(b);
  g_free(a);
  g_free(b);
  errno = 0;
  EXPECT_EQ(make_temp_name((tmp_ + "/absent").c_str(), "m"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
