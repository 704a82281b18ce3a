#include "kvs/depot-io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <limits>

namespace {

// The offsets kept for descriptors below this number; others (never met in
// practice) go straight to the system calls.
constexpr int kMaxTracked = 256;

struct Offset {
  bool kept = false;    // the offset below stands for the kernel's
  bool direct = false;  // opened for appending: every call goes through
  off_t pos = 0;
};

struct State {
  Offset fds[kMaxTracked];
  bool used = false;
  long seeks_saved = 0;
};

State &state() {
  static State s;
  return s;
}

Offset *offset_of(int fd) {
  if (fd < 0 || fd >= kMaxTracked) return nullptr;
  Offset *o = &state().fds[fd];
  return o->direct ? nullptr : o;
}

}  // namespace

extern "C" {

int brenvok_depot_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int fd = open(path, flags, mode);
  state().used = true;
  if (fd >= 0 && fd < kMaxTracked) {
    // A new descriptor starts at offset 0; pwrite would not append.
    state().fds[fd] = Offset{false, (flags & O_APPEND) != 0, 0};
  }
  return fd;
}

int brenvok_depot_close(int fd) {
  if (fd >= 0 && fd < kMaxTracked) state().fds[fd] = Offset{};
  return close(fd);
}

off_t brenvok_depot_lseek(int fd, off_t offset, int whence) {
  Offset *o = offset_of(fd);
  if (o == nullptr) return lseek(fd, offset, whence);
  off_t base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      if (!o->kept) {
        off_t now = lseek(fd, 0, SEEK_CUR);
        if (now < 0) return now;
        o->pos = now;
        o->kept = true;
      }
      base = o->pos;
      break;
    default: {
      // From the end, or to data or a hole: the kernel knows.
      off_t to = lseek(fd, offset, whence);
      if (to < 0) return to;
      o->pos = to;
      o->kept = true;
      return to;
    }
  }
  // The kernel refuses an offset before the start, or past what it can
  // hold.
  if (offset < 0 ? base + offset < 0
                 : base > std::numeric_limits<off_t>::max() - offset) {
    errno = EINVAL;
    return -1;
  }
  if (!o->kept) {
    // The first seek of a descriptor checks that it can seek at all.
    off_t to = lseek(fd, offset, SEEK_SET);
    if (to < 0) return to;
    o->pos = to;
    o->kept = true;
    return to;
  }
  o->pos = base + offset;
  state().seeks_saved++;
  return o->pos;
}

ssize_t brenvok_depot_read(int fd, void *buf, size_t count) {
  Offset *o = offset_of(fd);
  if (o == nullptr || !o->kept) return read(fd, buf, count);
  ssize_t n = pread(fd, buf, count, o->pos);
  if (n > 0) o->pos += n;
  return n;
}

ssize_t brenvok_depot_write(int fd, const void *buf, size_t count) {
  Offset *o = offset_of(fd);
  if (o == nullptr || !o->kept) return write(fd, buf, count);
  ssize_t n = pwrite(fd, buf, count, o->pos);
  if (n > 0) o->pos += n;
  return n;
}

}  // extern "C"

bool depot_io_in_use(void) { return state().used; }

long depot_io_seeks_saved(void) { return state().seeks_saved; }
