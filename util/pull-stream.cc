/*
 * Joins a PullProducer to stdio through fopencookie. When stdio wants bytes, pull_read serves them
 * from the pending piece and asks the producer for another only once that piece is used up. The
 * PullStream is the cookie: it owns the producer, and pull_close deletes both.
 */
#include "util/pull-stream.h"

#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

struct PullStream {
  std::unique_ptr<PullProducer> producer;
  std::string pending;  // made and not yet read
  size_t pos = 0;       // read position in pending
  bool ended = false;
  bool failed = false;
};

PullStream *of(void *cookie) { return static_cast<PullStream *>(cookie); }

ssize_t pull_read(void *cookie, char *buf, size_t size) {
  PullStream *s = of(cookie);
  try {
    // Loops because a producer may append nothing and still return true; returning 0 for such an
    // empty piece would look like the end of the stream.
    while (s->pos >= s->pending.size() && !s->ended) {
      s->pending.clear();
      s->pos = 0;
      if (!s->producer->more(&s->pending, &s->failed)) s->ended = true;
    }
  } catch (const std::bad_alloc &) {
    // Memory running out becomes a read error, and the producer is not asked again.
    s->ended = true;
    s->failed = true;
    s->pending.clear();
    s->pos = 0;
  }
  if (s->pos >= s->pending.size()) {
    if (!s->failed) return 0;
    errno = EIO;
    return -1;
  }
  // A piece larger than the request is handed out over several reads: 10000 bytes read 4096 at a
  // time give 4096, 4096 and 1808.
  size_t n = std::min(size, s->pending.size() - s->pos);
  memcpy(buf, s->pending.data() + s->pos, n);
  s->pos += n;
  return static_cast<ssize_t>(n);
}

int pull_close(void *cookie) {
  delete of(cookie);
  return 0;
}

}  // namespace

FILE *pull_stream_new(std::unique_ptr<PullProducer> producer) {
  PullStream *s = new (std::nothrow) PullStream;
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  s->producer = std::move(producer);
  FILE *fp = fopencookie(s, "rb", {pull_read, nullptr, nullptr, pull_close});
  if (fp == nullptr) {
    // No stream exists to call pull_close, so the cookie is freed here.
    delete s;
    return nullptr;
  }
  // Each stage's streams are its own: stdio need not lock them.
  __fsetlocking(fp, FSETLOCKING_BYCALLER);
  return fp;
}
