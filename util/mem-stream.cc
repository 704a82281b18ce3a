/*
 * Backs a stdio stream with a growing string through the C library's cookie hooks, and separately
 * cuts text in memory into lines as fgets does. Reads, writes and seeks share one position in the
 * string. The close hook deletes the state, so a contents pointer handed out on opening is dead
 * after fclose.
 */
#include "util/mem-stream.h"

#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

struct MemStream {
  std::string data;
  size_t pos = 0;
};

MemStream *of(void *cookie) { return static_cast<MemStream *>(cookie); }

ssize_t mem_read(void *cookie, char *buf, size_t size) {
  MemStream *m = of(cookie);
  // A seek may leave the position beyond the data; that reads as end of file, and the subtraction
  // below cannot wrap.
  if (m->pos >= m->data.size()) return 0;
  size_t n = std::min(size, m->data.size() - m->pos);
  memcpy(buf, m->data.data() + m->pos, n);
  m->pos += n;
  return static_cast<ssize_t>(n);
}

ssize_t mem_write(void *cookie, const char *buf, size_t size) {
  MemStream *m = of(cookie);
  try {
    // Writing past the end, after a seek there, fills the gap with zeros as
    // a file would.
    if (m->pos > m->data.size()) m->data.resize(m->pos, '\0');
    // Counts the old bytes to overwrite. Writing 2 bytes at position 2 of 6 replaces 2; at the end
    // the count is 0 and the bytes are appended.
    size_t over = std::min(size, m->data.size() - m->pos);
    m->data.replace(m->pos, over, buf, size);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  m->pos += size;
  return static_cast<ssize_t>(size);
}

int mem_seek(void *cookie, off64_t *offset, int whence) {
  MemStream *m = of(cookie);
  off64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<off64_t>(m->pos)
                                      : static_cast<off64_t>(m->data.size());
  // From position 9 an offset of -20 is below -9, so the seek fails and the position stays.
  if (*offset < -base) {
    errno = EINVAL;
    return -1;
  }
  m->pos = static_cast<size_t>(base + *offset);
  *offset = static_cast<off64_t>(m->pos);
  return 0;
}

int mem_close(void *cookie) {
  delete of(cookie);
  return 0;
}

}  // namespace

FILE *mem_stream_new(void) {
  const std::string *contents;
  return mem_stream_new_with_contents(&contents);
}

FILE *mem_stream_new_with_contents(const std::string **contents) {
  MemStream *m = new (std::nothrow) MemStream;
  if (m == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  FILE *fp = fopencookie(m, "w+b", {mem_read, mem_write, mem_seek, mem_close});
  if (fp == nullptr) {
    delete m;
    return nullptr;
  }
  // Each stage's streams are its own: stdio need not lock them.
  __fsetlocking(fp, FSETLOCKING_BYCALLER);
  *contents = &m->data;
  return fp;
}

bool LineReader::next(char *buf, size_t size) {
  if (pos_ >= text_.size()) return false;
  // Leaves room for the NUL. A size of 1 would copy nothing and return true without advancing,
  // hence the minimum of 2.
  size_t n = std::min(size - 1, text_.size() - pos_);
  const void *lf = memchr(text_.data() + pos_, '\n', n);
  if (lf != nullptr)
    n = static_cast<const char *>(lf) - (text_.data() + pos_) + 1;
  memcpy(buf, text_.data() + pos_, n);
  buf[n] = '\0';
  pos_ += n;
  return true;
}
