/*
 * Tests the replacement file calls by holding them against the system calls they stand for. The
 * first test drives both through one random sequence on two files and compares each step, then the
 * finished files. The second covers descriptors whose offset must stay with the kernel, and the
 * last runs real Depot writes and reads the counter of saved seeks. Each test works in a temporary
 * directory of its own.
 */
#include "kvs/depot-io.h"

#include <depot.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "util/fd-io.h"
#include "util/testutil.h"

namespace {

class DepotIoTest : public testing::Test {
 protected:
  ScopedTempDir dir_;
};

// Reads through a plain descriptor of its own, so the check does not depend on the calls under
// test.
std::string file_bytes(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_TRUE(fd_read_all(fd, &out)) << path;
  close(fd);
  return out;
}

// Random seeks (from the start, the current offset and the end, also before
// the start), reads and writes, through the kernel's offset on one file and
// through the kept offset on another: every result, errno and byte agrees.
TEST_F(DepotIoTest, KeptOffsetsAnswerAsTheKernelsOffsetDoes) {
  std::string kernel_path = dir_.file("kernel"), kept_path = dir_.file("kept");
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Both paths are used again for each seed, so O_TRUNC makes every round start from two empty
    // files.
    int a = open(kernel_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    int b =
        brenvok_depot_open(kept_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    char out[300], in_a[300], in_b[300];
    for (int step = 0; step < 3000; step++) {
      SCOPED_TRACE(step);
      // From 0 to 299 bytes, so empty reads and writes occur too.
      size_t count = rng() % sizeof(out);
      switch (rng() % 6) {
        case 0:
        case 1: {
          static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
          int whence = kWhence[rng() % 3];
          // From -2000 to 17999: SEEK_SET with -1 must fail with EINVAL on both sides, while a
          // large offset lets a later write leave a hole.
          off_t offset = static_cast<off_t>(rng() % 20000) - 2000;
          errno = 0;
          off_t ra = lseek(a, offset, whence);
          int ea = errno;
          // Cleared again so that an error left by lseek cannot pass for one the replacement
          // failed to set.
          errno = 0;
          off_t rb = brenvok_depot_lseek(b, offset, whence);
          ASSERT_EQ(ra, rb) << "whence " << whence << " offset " << offset;
          ASSERT_EQ(ea, errno);
          break;
        }
        case 2:
        case 3: {
          for (size_t i = 0; i < count; i++) out[i] = static_cast<char>(rng());
          ASSERT_EQ(write(a, out, count), brenvok_depot_write(b, out, count));
          break;
        }
        default: {
          ssize_t ra = read(a, in_a, count);
          ASSERT_EQ(ra, brenvok_depot_read(b, in_b, count));
          // Only the bytes read are compared; a result of -1 must not become a string length.
          ASSERT_EQ(std::string(in_a, ra > 0 ? ra : 0),
                    std::string(in_b, ra > 0 ? ra : 0));
          break;
        }
      }
    }
    EXPECT_EQ(lseek(a, 0, SEEK_CUR), brenvok_depot_lseek(b, 0, SEEK_CUR));
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(brenvok_depot_close(b), 0);
    std::string ka = file_bytes(kernel_path);
    // Two empty files would also be equal, so this shows that the writes took effect.
    EXPECT_GT(ka.size(), 10000u);
    EXPECT_TRUE(ka == file_bytes(kept_path)) << "the files differ";
  }
}

// A descriptor number used again after a close starts at offset 0, and one
// opened for appending appends; a pipe cannot seek, as with lseek.
TEST_F(DepotIoTest, NewDescriptorsAppendingFilesAndPipesBehaveAsTheKernels) {
  std::string path = dir_.file("f");
  int fd = brenvok_depot_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Seeking past the end of the empty file makes the write leave 100 zero bytes before "abc",
  // which the read below meets.
  ASSERT_EQ(brenvok_depot_lseek(fd, 100, SEEK_SET), 100);
  ASSERT_EQ(brenvok_depot_write(fd, "abc", 3), 3);
  ASSERT_EQ(brenvok_depot_close(fd), 0);
  int again = brenvok_depot_open(path.c_str(), O_RDWR | O_APPEND);
  // open gives the lowest free number, so this reuses the slot whose offset had reached 103.
  ASSERT_EQ(again, fd);
  ASSERT_EQ(brenvok_depot_write(again, "xy", 2), 2);
  EXPECT_EQ(brenvok_depot_lseek(again, 0, SEEK_SET), 0);
  char head[3];
  EXPECT_EQ(brenvok_depot_read(again, head, 3), 3);
  EXPECT_EQ(std::string(head, 3), std::string("\0\0\0", 3));
  // The read left the offset at 3, yet "z" must land at the end, at 105.
  ASSERT_EQ(brenvok_depot_write(again, "z", 1), 1);
  ASSERT_EQ(brenvok_depot_close(again), 0);
  EXPECT_EQ(file_bytes(path).substr(100), "abcxyz");

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  errno = 0;
  // The failed seek must leave no kept offset, or the calls below would use pwrite and pread,
  // which a pipe refuses.
  EXPECT_EQ(brenvok_depot_lseek(pipe_fds[0], 0, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  ASSERT_EQ(brenvok_depot_write(pipe_fds[1], "p", 1), 1);
  char c;
  EXPECT_EQ(brenvok_depot_read(pipe_fds[0], &c, 1), 1);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Where the build renamed Depot's calls, Depot goes through them: its
// records cost no seek of their own.
TEST_F(DepotIoTest, DepotFromTheStaticArchiveSeeksWithoutSystemCalls) {
#ifndef BRENVOK_DEPOT_IO
  GTEST_SKIP() << "QDBM is linked as a shared library here";
#else
  DEPOT *depot =
      dpopen(dir_.file("s.db").c_str(), DP_OWRITER | DP_OCREAT, 1021);
  ASSERT_NE(depot, nullptr);
  EXPECT_TRUE(depot_io_in_use());
  // The counter runs for the whole process, so only its growth counts.
  long before = depot_io_seeks_saved();
  for (int i = 0; i < 100; i++) {
    std::string key = std::to_string(i);
    ASSERT_TRUE(dpput(depot, key.c_str(), -1, "vvvv", 4, DP_DOVER));
  }
  EXPECT_GE(depot_io_seeks_saved() - before, 100);
  EXPECT_TRUE(dpclose(depot));
#endif
}

}  // namespace
