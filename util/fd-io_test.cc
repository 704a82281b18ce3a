/*
 * Exercises the descriptor loops on real files and pipes. One test writes a text with
 * fd_write_all, then reads it with fd_read_all and copies it with fd_copy_contents through the
 * same read descriptor, so that the offset each one uses and leaves can be checked. The others
 * cover which descriptors give a size hint and which errno a failed call leaves.
 */
#include "util/fd-io.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/testutil.h"

namespace {

// Bigger than one transfer of the loops, so that they must go round.
std::string big_text() {
  std::string text;
  // Running numbers make the blocks differ, so a lost or swapped one shows when the texts are
  // compared. With a buffer of 65536 bytes, 300000 bytes need at least five transfers.
  for (int i = 0; text.size() < 300000; i++) text += std::to_string(i) + ",";
  return text;
}

TEST(FdIoTest, WhatIsWrittenWholeIsReadBackWhole) {
  ScopedTempDir dir;
  std::string path = dir.file("f");
  std::string text = big_text();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(fd_write_all(fd, text));
  close(fd);

  fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Starting at 7 tells the two functions apart: fd_read_all goes on from the descriptor's offset,
  // while the copy below must still begin at byte 0.
  ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
  std::string got = "old content is replaced";
  ASSERT_TRUE(fd_read_all(fd, &got, text.size()));
  EXPECT_EQ(got, text.substr(7));

  // The copy starts at the beginning and leaves the offset where it was.
  std::string copy_path = dir.file("copy");
  int out = open(copy_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_TRUE(fd_copy_contents(fd, out));
  close(out);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
  close(fd);
  EXPECT_EQ(read_file(copy_path), text);
}

TEST(FdIoTest, OnlyARegularFileGivesASizeHint) {
  ScopedTempDir dir;
  std::string full = dir.file("full");
  std::string empty = dir.file("empty");
  ASSERT_TRUE(g_file_set_contents(full.c_str(), "twelve bytes", -1, nullptr));
  ASSERT_TRUE(g_file_set_contents(empty.c_str(), "", 0, nullptr));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(fd_write_all(fds[1], "queued", 6));  // a pipe holding bytes
  int full_fd = open(full.c_str(), O_RDONLY);
  int empty_fd = open(empty.c_str(), O_RDONLY);
  int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(full_fd, 0);
  ASSERT_GE(empty_fd, 0);
  ASSERT_GE(dir_fd, 0);
  ASSERT_EQ(lseek(full_fd, 5, SEEK_SET), 5);  // the size, not what is left
  struct {
    const char *what;
    int fd;
    size_t hint;
  } cases[] = {
      {"regular file", full_fd, 12}, {"empty file", empty_fd, 0},
      {"pipe", fds[0], 0},           {"directory", dir_fd, 0},
      {"no descriptor", -1, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(fd_size_hint(c.fd), c.hint) << c.what;
  for (int fd : {full_fd, empty_fd, dir_fd, fds[0], fds[1]}) close(fd);
}

TEST(FdIoTest, FailuresReportTheSystemError) {
  std::string bytes;
  // Cleared first so that the EBADF checked below must come from the call itself.
  errno = 0;
  EXPECT_FALSE(fd_read_all(-1, &bytes));
  EXPECT_EQ(errno, EBADF);
  // The read end of a pipe cannot be written to.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  errno = 0;
  EXPECT_FALSE(fd_write_all(fds[0], "x", 1));
  EXPECT_EQ(errno, EBADF);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
