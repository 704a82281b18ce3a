/*
 * Runs read, write and pread in loops that stop at the end of the input, at the last byte to
 * write, or at an error other than EINTR. No state is kept between calls. fd_copy_contents passes
 * each block through fd_write_all before it reads the next one, so a short write is finished
 * first.
 */
#include "util/fd-io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool fd_read_all(int fd, std::string *bytes, size_t hint) {
  bytes->clear();
  if (hint > 0) bytes->reserve(hint + 1);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes->append(buf, static_cast<size_t>(n));
  }
}

size_t fd_size_hint(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  return static_cast<size_t>(st.st_size);
}

bool fd_write_all(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write that returns 0 sets no errno, so one is supplied here; going round again could
      // loop forever.
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool fd_copy_contents(int fd, int to_fd) {
  char buf[1 << 16];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!fd_write_all(to_fd, buf, static_cast<size_t>(n))) return false;
    at += n;
  }
}

bool fd_sync_directory(const std::string &dir) {
  int fd =
      open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  // close may overwrite errno, so the value left by fsync is kept across it.
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}
